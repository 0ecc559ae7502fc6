#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "comum/utf8.hpp"
#include "comum/wide.hpp"

namespace chancela::test {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, DecodesWellFormedCharactersAndReadsAnyOtherByteAlone) {
    struct Case {
        std::string_view bytes;
        char32_t code; // when valid
        std::size_t length;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"A", U'A', 1, true},
        {"\x00"sv, 0, 1, true},
        {"\xC3\xA9", U'é', 2, true},
        {"\xEF\xBF\xBD", 0xFFFD, 3, true}, // a real replacement character is a character
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"\xC0\x80", 0, 1, false},         // overlong NUL
        {"\xC1\xBF", 0, 1, false},         // overlong
        {"\xE0\x80\x80", 0, 1, false},     // overlong
        {"\xF0\x80\x80\x80", 0, 1, false}, // overlong
        {"\xED\xA0\x80", 0, 1, false},     // surrogate U+D800
        {"\xF4\x90\x80\x80", 0, 1, false}, // past U+10FFFF
        {"\xF5\x80\x80\x80", 0, 1, false}, // no such lead byte
        {"\x80", 0, 1, false},             // stray continuation
        {"\xE2\x82", 0, 1, false},         // cut short
        {"\xE2\x28\xA1", 0, 1, false},     // second byte no continuation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        const utf8::Character read = utf8::decode(c.bytes, 0);
        EXPECT_EQ(read.valid, c.valid);
        EXPECT_EQ(read.length, c.length);
        if (c.valid) {
            EXPECT_EQ(read.code, c.code);
            std::string back;
            utf8::append(back, read.code);
            EXPECT_EQ(back, c.bytes);
        }
    }
}

TEST(Utf8, WideTextsRoundTripAndMalformedBytesBecomeReplacementCharacters) {
    const std::string text = "Assinatura de João \xF0\x9F\x98\x80";
    EXPECT_EQ(wide::to_utf8(wide::from_utf8(text)), text);
    EXPECT_EQ(wide::to_utf8(wide::from_utf8("a\xC0\x80z")), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

} // namespace
} // namespace chancela::test
