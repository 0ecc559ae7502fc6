#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace chancela {

// Writes `bytes` as lower-case hexadecimal digits, high nibble first, from `out` on; returns
// where the writing ended.
template <typename Out> Out write_hex(std::span<const std::uint8_t> bytes, Out out) {
    constexpr char digits[] = "0123456789abcdef";
    for (const std::uint8_t byte : bytes) {
        *out++ = digits[byte >> 4];
        *out++ = digits[byte & 0x0f];
    }
    return out;
}

// Lower-case hexadecimal of the bytes.
inline std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    write_hex(bytes, out.begin());
    return out;
}

} // namespace chancela
