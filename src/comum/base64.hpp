#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chancela::base64 {

// Standard alphabet, "=" padding, no line breaks. The text's buffer has `spare` bytes of room
// beyond it, so that a caller can frame it (a JSON member's key and quotes) in place.
std::string encode(std::span<const std::uint8_t> bytes, std::size_t spare = 0);
std::string encode(std::string_view bytes);

// Strict decoding: the "=" fill must be present and canonical, the unused low bits of the last
// symbol must be zero, and white space is an invalid symbol. The error is the decoder's message.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

// decode() into the text's own buffer: on success `text` holds the bytes, its capacity kept; on a
// fault it is left empty and the error is decode()'s.
std::expected<void, std::string> decode_in_place(std::string& text);

// decode() without holding the bytes: hands them to `sink` in pieces of at most 48 KiB, in order.
// On a fault the pieces before it have been handed over; the error is decode()'s.
std::expected<void, std::string>
decode_in_pieces(std::string_view text,
                 const std::function<void(std::span<const std::uint8_t>)>& sink);

} // namespace chancela::base64
