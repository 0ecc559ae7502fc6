#include "comum/base64.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "comum/text.hpp"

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

std::string encode(std::span<const std::uint8_t> bytes, std::size_t spare) {
    std::string out;
    const std::size_t size = (bytes.size() + 2) / 3 * 4;
    out.reserve(size + spare);
    out.resize_and_overwrite(size, [&](char* o, std::size_t) {
        std::size_t i = 0;
        for (; i + 3 <= bytes.size(); i += 3) {
            const std::uint32_t v =
                (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
            *o++ = alphabet[(v >> 18) & 63];
            *o++ = alphabet[(v >> 12) & 63];
            *o++ = alphabet[(v >> 6) & 63];
            *o++ = alphabet[v & 63];
        }
        const std::size_t rest = bytes.size() - i;
        if (rest > 0) {
            std::uint32_t v = std::uint32_t{bytes[i]} << 16;
            if (rest == 2) {
                v |= std::uint32_t{bytes[i + 1]} << 8;
            }
            *o++ = alphabet[(v >> 18) & 63];
            *o++ = alphabet[(v >> 12) & 63];
            *o++ = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
            *o++ = '=';
        }
        return size;
    });
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

namespace {

// The decoder's message for text that the fast path refused. A byte outside the alphabet and
// "=" (white space included) is named first, wherever it stands; then the rules of the fill and
// the length are checked in the order a reader meets the symbols, and the first fault is named.
std::string fault_of(std::string_view text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();

    for (std::size_t i = 0; i < n; ++i) {
        if (in[i] != '=' && decode_table[in[i]] == invalid) {
            return invalid_symbol(in[i], i);
        }
    }

    // "=" may only stand in the third or fourth place of a group, and only "=" may follow it;
    // anything else is reported at the first "=" of the fill.
    std::size_t fill = 0;
    std::size_t first_fill = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (in[i] == '=') {
            if (i % 4 < 2) {
                return invalid_symbol('=', fill > 0 ? first_fill : i);
            }
            if (fill++ == 0) {
                first_fill = i;
            }
        } else if (fill > 0) {
            return invalid_symbol('=', first_fill);
        }
    }
    const std::size_t symbols = n - fill;
    const std::size_t tail = symbols % 4; // data symbols in the last, partial group
    if (tail == 1) {
        return chancela::format("Invalid input length: {}", symbols);
    }
    if (fill != (tail == 0 ? 0 : 4 - tail)) {
        return "Invalid padding";
    }
    // Only the unused bits of the last symbol are left to be wrong.
    return chancela::format("Invalid last symbol {}, offset {}.", in[symbols - 1], symbols - 1);
}

// Decodes whole groups of four symbols without fill, and returns how many it decoded before a
// symbol outside the alphabet. The three bytes of a group are written after its four symbols
// are read, so `o` may be `in` itself: the bytes never overtake the symbols still to be read.
std::size_t decode_groups(const unsigned char* in, std::size_t groups, std::uint8_t* o) {
    for (std::size_t group = 0; group < groups; ++group, in += 4) {
        const std::uint8_t a = decode_table[in[0]];
        const std::uint8_t b = decode_table[in[1]];
        const std::uint8_t c = decode_table[in[2]];
        const std::uint8_t d = decode_table[in[3]];
        if (((a | b | c | d) & 0x80) != 0) {
            return group;
        }
        const std::uint32_t v =
            (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        *o++ = static_cast<std::uint8_t>(v >> 16);
        *o++ = static_cast<std::uint8_t>(v >> 8);
        *o++ = static_cast<std::uint8_t>(v);
    }
    return groups;
}

// How a text of whole groups of four splits: the groups without fill, then the "=" (0, 1 or 2)
// of the last group.
struct Groups {
    std::size_t whole = 0;
    std::size_t fill = 0;
    std::size_t bytes() const { return 3 * whole + (fill == 0 ? 0 : 3 - fill); }
};

// Nothing when the length is not a multiple of four.
std::optional<Groups> groups_of(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    if (text.empty()) {
        return Groups{};
    }
    const std::size_t fill = text.back() != '=' ? 0 : text[text.size() - 2] != '=' ? 1 : 2;
    return Groups{text.size() / 4 - (fill == 0 ? 0 : 1), fill};
}

// Decodes the last group, which holds `fill` "=" (1 or 2), into 3 - fill bytes; false when a
// symbol is outside the alphabet or the unused bits are set.
bool decode_filled_group(const unsigned char* last, std::size_t fill, std::uint8_t* o) {
    const std::uint8_t a = decode_table[last[0]];
    const std::uint8_t b = decode_table[last[1]];
    const std::uint8_t c = fill == 1 ? decode_table[last[2]] : 0;
    const std::uint8_t unused = fill == 1 ? (c & 0x03) : (b & 0x0F);
    if (((a | b | c) & 0x80) != 0 || unused != 0) {
        return false;
    }
    *o++ = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    if (fill == 1) {
        *o = static_cast<std::uint8_t>((b << 4) | (c >> 2));
    }
    return true;
}

} // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const auto groups = groups_of(text);
    if (!groups) {
        return std::unexpected(fault_of(text));
    }
    const auto [whole, fill] = *groups;
    std::vector<std::uint8_t> out(groups->bytes());
    if (decode_groups(in, whole, out.data()) != whole ||
        (fill != 0 && !decode_filled_group(in + 4 * whole, fill, out.data() + 3 * whole))) {
        return std::unexpected(fault_of(text));
    }
    return out;
}

std::expected<void, std::string> decode_in_place(std::string& text) {
    const auto fault = [&text](std::size_t decoded_groups) {
        // The symbols of the groups already decoded were all in the alphabet, and the message
        // never names one of them: any symbol of the alphabet stands in for them.
        std::fill_n(text.begin(), 4 * decoded_groups, 'A');
        std::string message = fault_of(text);
        text.clear();
        return std::unexpected(std::move(message));
    };
    const auto groups = groups_of(text);
    if (!groups) {
        return fault(0);
    }
    const auto [whole, fill] = *groups;
    auto* in = reinterpret_cast<unsigned char*>(text.data());
    if (const std::size_t decoded = decode_groups(in, whole, in); decoded != whole) {
        return fault(decoded);
    }
    if (fill != 0 && !decode_filled_group(in + 4 * whole, fill, in + 3 * whole)) {
        return fault(whole);
    }
    text.resize(groups->bytes());
    return {};
}

std::expected<void, std::string>
decode_in_pieces(std::string_view text,
                 const std::function<void(std::span<const std::uint8_t>)>& sink) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const auto groups = groups_of(text);
    if (!groups) {
        return std::unexpected(fault_of(text));
    }
    const auto [whole, fill] = *groups;
    constexpr std::size_t piece_groups = 16 * 1024;
    std::array<std::uint8_t, 3 * piece_groups> piece{};
    for (std::size_t group = 0; group < whole; group += piece_groups) {
        const std::size_t count = std::min(piece_groups, whole - group);
        if (decode_groups(in + 4 * group, count, piece.data()) != count) {
            return std::unexpected(fault_of(text));
        }
        sink(std::span(piece.data(), 3 * count));
    }
    if (fill != 0) {
        if (!decode_filled_group(in + 4 * whole, fill, piece.data())) {
            return std::unexpected(fault_of(text));
        }
        sink(std::span(piece.data(), 3 - fill));
    }
    return {};
}

} // namespace chancela::base64
