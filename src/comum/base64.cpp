#include "comum/base64.hpp"

#include <array>
#include "comum/texto.hpp"

namespace chancela::base64 {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> decode_table = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}();

std::string invalid_symbol(unsigned char byte, std::size_t offset) {
    return chancela::format("Invalid symbol {}, offset {}.", byte, offset);
}

} // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.resize((bytes.size() + 2) / 3 * 4);
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                                bytes[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) {
            v |= std::uint32_t{bytes[i + 1]} << 8;
        }
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();

    // "=" may only stand in the third or fourth place of a group, and only data-free "=" may
    // follow it; anything else is reported at the first "=" of the fill.
    std::size_t fill = 0;
    std::size_t first_fill = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (in[i] == '=') {
            if (i % 4 < 2) {
                return std::unexpected(invalid_symbol('=', fill > 0 ? first_fill : i));
            }
            if (fill++ == 0) {
                first_fill = i;
            }
        } else if (fill > 0) {
            return std::unexpected(invalid_symbol('=', first_fill));
        } else if (decode_table[in[i]] == invalid) {
            return std::unexpected(invalid_symbol(in[i], i));
        }
    }
    const std::size_t symbols = n - fill;
    const std::size_t tail = symbols % 4; // data symbols in the last, partial group
    if (tail == 1) {
        return std::unexpected(chancela::format("Invalid input length: {}", symbols));
    }
    if (fill != (tail == 0 ? 0 : 4 - tail)) {
        return std::unexpected(std::string("Invalid padding"));
    }
    if (tail != 0) {
        const std::uint8_t last = decode_table[in[symbols - 1]];
        const std::uint8_t unused_bits = tail == 2 ? 0x0F : 0x03;
        if ((last & unused_bits) != 0) {
            return std::unexpected(
                chancela::format("Invalid last symbol {}, offset {}.", in[symbols - 1], symbols - 1));
        }
    }

    std::vector<std::uint8_t> out;
    out.reserve(symbols / 4 * 3 + (tail == 0 ? 0 : tail - 1));
    std::size_t i = 0;
    for (; i + 4 <= symbols; i += 4) {
        const std::uint32_t v = (std::uint32_t{decode_table[in[i]]} << 18) |
                                (std::uint32_t{decode_table[in[i + 1]]} << 12) |
                                (std::uint32_t{decode_table[in[i + 2]]} << 6) |
                                decode_table[in[i + 3]];
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    if (tail != 0) {
        std::uint32_t v = (std::uint32_t{decode_table[in[i]]} << 18) |
                          (std::uint32_t{decode_table[in[i + 1]]} << 12);
        if (tail == 3) {
            v |= std::uint32_t{decode_table[in[i + 2]]} << 6;
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (tail == 3) {
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    }
    return out;
}

} // namespace chancela::base64
