#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "comum/base64.hpp"

namespace chancela {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64::encode(plain), encoded);
        auto decoded = base64::decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(as_text(*decoded), plain);
    }
}

TEST(Base64, RefusesWhatIsNotStrictBase64WithTheDecodersMessage) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
        {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
        {"Zm9-", "Invalid symbol 45, offset 3."},
        {"Zm9=Zm9v", "Invalid symbol 61, offset 3."}, // fill followed by data
        {"Zm9v=", "Invalid symbol 61, offset 4."},    // fill after a whole group
        {"Z===", "Invalid symbol 61, offset 1."},
        {"Zm8==", "Invalid symbol 61, offset 3."}, // one "=" too many
        {"Zm9vY", "Invalid input length: 5"},
        {"Zg", "Invalid padding"},  // fill missing
        {"Zg=", "Invalid padding"}, // fill short
        {"Zm8", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."}, // unused bits set
        {"Zm9=", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& [text, message] : cases) {
        auto decoded = base64::decode(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), message) << text;
    }
}

TEST(Base64, NamesTheFirstByteOutsideTheAlphabetAndFillBeforeAnyOtherFault) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"YWJjZA==\n", "Invalid symbol 10, offset 8."}, // after a whole, filled text
        {"YWJjZA=\n=", "Invalid symbol 10, offset 7."}, // inside the fill
        {"\nYWJj", "Invalid symbol 10, offset 0."},     {"YW Jj", "Invalid symbol 32, offset 2."},
        {"Zm9=Zm9v-", "Invalid symbol 45, offset 8."}, // after data that follows a fill
        {"Z===\r\n", "Invalid symbol 13, offset 4."},
    };
    for (const auto& [text, message] : cases) {
        auto decoded = base64::decode(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), message) << text;
    }
}

// Decoding in place and piece by piece: texts that span several 48 KiB pieces, with each length
// of fill. Both give decode()'s bytes, and a fault anywhere is decode()'s fault, whatever piece it
// stands in and however much of the text was decoded over before it was met.
TEST(Base64, DecodesInPlaceAndInPiecesWhatDecodeGivesWhole) {
    std::string plain;
    for (std::size_t i = 0; plain.size() < 3 * 48 * 1024 + 2; ++i) {
        plain += static_cast<char>((i * 131) >> 3);
    }
    const std::string filled = base64::encode(plain.substr(0, 100'001)); // ends "a3w="
    std::string last_symbol_fault = filled;
    last_symbol_fault[filled.size() - 2] = 'x'; // unused bits set
    std::string bad_late = base64::encode(plain.substr(0, 100'000));
    bad_late[70'000] = '\n';
    std::string fill_inside = base64::encode(plain.substr(0, 100'000));
    fill_inside[65'538] = '=';
    std::vector<std::string> texts = {"",
                                      "Zg==",
                                      base64::encode(plain),
                                      base64::encode(plain.substr(0, 3 * 16 * 1024)),
                                      base64::encode(plain.substr(0, 3 * 16 * 1024 + 1)),
                                      base64::encode(plain.substr(0, 100'000)),
                                      base64::encode(plain.substr(0, 100'001)),
                                      bad_late,
                                      fill_inside,
                                      last_symbol_fault,
                                      filled.substr(0, filled.size() - 1),
                                      "Zh==",
                                      "Zm9vYmF-",
                                      "Zm9vZm9=Zm9v",
                                      "Zm9vZh==",
                                      "Zm9vYmFy\n"};
    for (const std::string& text : texts) {
        const auto whole = base64::decode(text);
        std::string in_place = text;
        const auto done_in_place = base64::decode_in_place(in_place);
        ASSERT_EQ(done_in_place.has_value(), whole.has_value()) << text.size();
        if (whole) {
            EXPECT_EQ(in_place, as_text(*whole)) << text.size();
        } else {
            EXPECT_EQ(done_in_place.error(), whole.error()) << text.size();
            EXPECT_EQ(in_place, "");
        }

        std::vector<std::uint8_t> joined;
        std::size_t largest = 0;
        const auto done = base64::decode_in_pieces(text, [&](std::span<const std::uint8_t> piece) {
            joined.insert(joined.end(), piece.begin(), piece.end());
            largest = std::max(largest, piece.size());
        });
        ASSERT_EQ(done.has_value(), whole.has_value()) << text.size();
        EXPECT_LE(largest, 48u * 1024);
        if (whole) {
            EXPECT_EQ(joined, *whole) << text.size();
        } else {
            EXPECT_EQ(done.error(), whole.error()) << text.size();
        }
    }
}

// Room asked for beyond the text is capacity only.
TEST(Base64, SpareRoomLeavesTheTextAsItIs) {
    const std::string plain = "documento";
    const std::string text = base64::encode(
        std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), 100);
    EXPECT_EQ(text, base64::encode(plain));
    EXPECT_GE(text.capacity(), text.size() + 100);
}

} // namespace
} // namespace chancela
