#include <gtest/gtest.h>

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

} // namespace
} // namespace chancela
