#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chancela::base64 {

// Standard alphabet, "=" padding, no line breaks.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Strict decoding: the "=" fill must be present and canonical, the unused low bits of the last
// symbol must be zero, and white space is an invalid symbol. The error is the decoder's message.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

} // namespace chancela::base64
