#include <gtest/gtest.h>

#include "comum/text.hpp"

namespace chancela {
namespace {

TEST(Format, FillsPlaceholdersInOrderAndKeepsExtraBracesAsText) {
    EXPECT_EQ(format("Invalid symbol {}, offset {}.", 32, std::size_t{4}),
              "Invalid symbol 32, offset 4.");
    EXPECT_EQ(format("Erro ao assinar: {}", std::string("falhou")), "Erro ao assinar: falhou");
    EXPECT_EQ(format("{} e {}", "um"), "um e {}");
    EXPECT_EQ(format("{x}"), "{x}");
}

TEST(HexCode, EightUpperCaseDigitsAfter0x) {
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    for (const Case& c : {Case{0x80070005, "0x80070005"}, Case{0, "0x00000000"},
                          Case{0xa, "0x0000000A"}, Case{0xFFFFFFFF, "0xFFFFFFFF"}}) {
        EXPECT_EQ(hex_code(c.code), c.text);
    }
}

} // namespace
} // namespace chancela
