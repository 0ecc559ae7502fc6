#pragma once

#include <string>
#include <string_view>

// Conversions between UTF-8 and the wide texts of the Windows interfaces: UTF-16 where wchar_t
// has 16 bits (Windows), UTF-32 elsewhere. Malformed input becomes U+FFFD.
namespace chancela::wide {

std::wstring from_utf8(std::string_view text);
std::string to_utf8(std::wstring_view text);

} // namespace chancela::wide
