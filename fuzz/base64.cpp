// The Base64 codec. The input is both a byte string to encode and a text to decode:
//  - encoding any bytes and decoding the text gives the bytes back;
//  - decoding accepts exactly the canonical texts (a small reference decoder says which) and,
//    since there is one text per byte string, re-encoding what it decoded gives the text back;
//  - every refusal is one of the decoder's four messages, and a symbol and offset it names are
//    the byte that really stands at that offset and one that cannot stand there.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "comum/base64.hpp"
#include "text.hpp"

namespace {

using chancela::fuzz::printable;

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char c) {
    const std::size_t at = alphabet.find(static_cast<char>(c));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Strict decoding written the slow way: whole groups of four, "=" only as the last one or two
// symbols of the last group, and zero bits where the last symbol has more than the data needs.
std::optional<std::vector<std::uint8_t>> reference_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    for (std::size_t group = 0; group < text.size(); group += 4) {
        const bool last = group + 4 == text.size();
        int values[4];
        std::size_t data = 4;
        for (std::size_t i = 0; i < 4; ++i) {
            const auto c = static_cast<unsigned char>(text[group + i]);
            if (c == '=' && last && i >= 2) {
                if (data == 4) {
                    data = i;
                }
                values[i] = 0;
                continue;
            }
            if (data != 4) {
                return std::nullopt; // a symbol after the fill
            }
            values[i] = value_of(c);
            if (values[i] < 0) {
                return std::nullopt;
            }
        }
        const std::uint32_t v = (std::uint32_t(values[0]) << 18) |
                                (std::uint32_t(values[1]) << 12) | (std::uint32_t(values[2]) << 6) |
                                std::uint32_t(values[3]);
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (data >= 3) {
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        if (data == 4) {
            out.push_back(static_cast<std::uint8_t>(v));
        }
        // Bits of the last data symbol that no byte uses.
        if ((data == 2 && (v & 0xFFFF) != 0) || (data == 3 && (v & 0xFF) != 0)) {
            return std::nullopt;
        }
    }
    return out;
}

// Reads a decimal number at the front of `text` (no sign, no leading zero unless it is "0").
std::optional<std::size_t> take_number(std::string_view& text) {
    std::size_t digits = 0;
    std::size_t value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        if (digits >= 19) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::size_t>(text[digits] - '0');
        ++digits;
    }
    if (digits == 0 || (digits > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    text.remove_prefix(digits);
    return value;
}

bool take(std::string_view& text, std::string_view expected) {
    if (!text.starts_with(expected)) {
        return false;
    }
    text.remove_prefix(expected.size());
    return true;
}

// "<prefix>{n}, offset {k}." -> (n, k).
std::optional<std::pair<std::size_t, std::size_t>> symbol_and_offset(std::string_view message,
                                                                     std::string_view prefix) {
    if (!take(message, prefix)) {
        return std::nullopt;
    }
    const auto symbol = take_number(message);
    if (!symbol || !take(message, ", offset ")) {
        return std::nullopt;
    }
    const auto offset = take_number(message);
    if (!offset || message != ".") {
        return std::nullopt;
    }
    return std::pair{*symbol, *offset};
}

void check_refusal(std::string_view text, const std::string& refusal) {
    const std::string where = " (text \"" + printable(text) + "\", message \"" + refusal + "\")";

    std::optional<std::size_t> first_foreign; // first byte that is neither a symbol nor "="
    std::size_t symbols = 0;                  // bytes other than "="
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '=') {
            ++symbols;
        }
        if (c != '=' && value_of(c) < 0 && !first_foreign) {
            first_foreign = i;
        }
    }

    if (const auto named = symbol_and_offset(refusal, "Invalid symbol ")) {
        const auto [symbol, offset] = *named;
        FUZZ_CHECK(symbol <= 255 && offset < text.size(), "symbol or offset out of range" + where);
        FUZZ_CHECK(static_cast<unsigned char>(text[offset]) == symbol,
                   "the named symbol is not the byte at that offset" + where);
        FUZZ_CHECK(value_of(static_cast<unsigned char>(symbol)) < 0,
                   "a symbol of the alphabet named as invalid" + where);
        // A byte outside the alphabet is named before any fault of the fill.
        if (first_foreign) {
            FUZZ_CHECK(offset == *first_foreign, "not the first byte outside the alphabet" + where);
        } else {
            FUZZ_CHECK(symbol == '=',
                       "invalid symbol other than \"=\" in a text of symbols" + where);
        }
        return;
    }
    FUZZ_CHECK(!first_foreign, "a byte outside the alphabet not named" + where);

    if (refusal.starts_with("Invalid input length: ")) {
        std::string_view rest = refusal;
        rest.remove_prefix(std::string_view("Invalid input length: ").size());
        const auto length = take_number(rest);
        FUZZ_CHECK(length && rest.empty(), "malformed length message" + where);
        FUZZ_CHECK(*length == symbols, "the length named is not the count of symbols" + where);
        FUZZ_CHECK(*length % 4 == 1, "a length that can be decoded named as invalid" + where);
        return;
    }
    if (const auto named = symbol_and_offset(refusal, "Invalid last symbol ")) {
        const auto [symbol, offset] = *named;
        FUZZ_CHECK(symbol <= 255 && offset < text.size(), "symbol or offset out of range" + where);
        FUZZ_CHECK(static_cast<unsigned char>(text[offset]) == symbol,
                   "the named symbol is not the byte at that offset" + where);
        FUZZ_CHECK(value_of(static_cast<unsigned char>(symbol)) >= 0,
                   "last symbol outside the alphabet" + where);
        FUZZ_CHECK(offset + 1 == symbols, "not the last symbol" + where);
        return;
    }
    FUZZ_CHECK(refusal == "Invalid padding", "unknown refusal" + where);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace base64 = chancela::base64;
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Encoding, then decoding.
    const std::string encoded = base64::encode(bytes);
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4,
               "encoded length " + std::to_string(encoded.size()));
    FUZZ_CHECK(base64::encode(text) == encoded, "the two encode overloads differ");
    const auto round_trip = base64::decode(encoded);
    FUZZ_CHECK(round_trip.has_value(), "own encoding refused: " + round_trip.error());
    FUZZ_CHECK(std::equal(round_trip->begin(), round_trip->end(), bytes.begin(), bytes.end()),
               "decoding the encoding does not give the bytes back");

    // Decoding arbitrary text.
    const auto decoded = base64::decode(text);
    const auto expected = reference_decode(text);
    if (decoded) {
        FUZZ_CHECK(expected.has_value(),
                   "accepted a text that is not canonical Base64: \"" + printable(text) + "\"");
        FUZZ_CHECK(*decoded == *expected, "decoded bytes differ from the reference decoder's");
        FUZZ_CHECK(base64::encode(*decoded) == text, "re-encoding does not give the text back");
    } else {
        FUZZ_CHECK(!expected.has_value(),
                   "refused canonical Base64 \"" + printable(text) + "\": " + decoded.error());
        check_refusal(text, decoded.error());
    }
    return 0;
}
