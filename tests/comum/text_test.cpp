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

} // namespace
} // namespace chancela
