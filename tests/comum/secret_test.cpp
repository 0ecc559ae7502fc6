#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "comum/secret.hpp"

namespace chancela::test {
namespace {

// The VmFlags line of the mapping of this process that holds `address` (/proc/self/smaps).
std::string mapping_flags(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= at && at < end;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line;
        }
    }
    return "";
}

TEST(SecretBuffer, HoldsZerosOnPagesLeftOutOfCoreDumps) {
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{6}, std::size_t{4096}, std::size_t{10000}}) {
        SCOPED_TRACE(size);
        SecretBuffer secret(size);
        ASSERT_EQ(secret.size(), size);
        EXPECT_EQ(secret.view(), std::string(size, '\0'));
        EXPECT_NE(mapping_flags(secret.data()).find(" dd"), std::string::npos)
            << mapping_flags(secret.data());

        SecretBuffer moved(std::move(secret));
        EXPECT_EQ(moved.size(), size);
        // The moved-from buffer is what this checks.
        // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        EXPECT_EQ(secret.size(), 0u);
        EXPECT_EQ(secret.data(), nullptr);
        // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    }
}

TEST(Wipe, OverwritesEveryByte) {
    char bytes[] = "123456";
    wipe(bytes, 6);
    EXPECT_EQ(std::string(bytes, sizeof bytes), std::string(sizeof bytes, '\0'));
}

} // namespace
} // namespace chancela::test
