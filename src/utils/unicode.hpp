#pragma once

#include <string>
#include <string_view>

// Unicode text rules for certificate details, from utf8proc's character data. Bytes that are not
// UTF-8 are kept as they are and count as no character class.
namespace chancela::unicode {

// The lowercase mapping of every character.
std::string lowercase(std::string_view text);

// The text without leading and trailing White_Space characters.
std::string_view trim(std::string_view text);

// The characters of the text that have the Numeric property (categories Nd, Nl, No), in order.
std::string numeric_characters(std::string_view text);

} // namespace chancela::unicode
