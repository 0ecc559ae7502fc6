#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "comum/console.hpp"
#include "support/temp_dir.hpp"

namespace chancela::test {
namespace {

TEST(ConsoleCopy, LinesOfBothStreamsGoToTheLogAfterTheTimeAndNotesToTheLogAlone) {
    TempDir dir;
    const auto file = dir.path() / "chancela.log";
    console::copy_to(std::make_shared<RecordFile>(file, 1 << 20, 1));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    console::out("na saída");
    console::err("no erro: \"ç\"");
    console::note("só no registro");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    console::copy_to(nullptr);
    ::testing::internal::CaptureStderr();
    console::err("depois"); // on the console alone
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "depois\n");

    EXPECT_EQ(out, "na saída\n");
    EXPECT_EQ(err, "no erro: \"ç\"\n");
    const std::string stamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )";
    const std::regex expected(stamp + "na saída\n" + stamp + "no erro: \"ç\"\n" + stamp +
                              "só no registro\n");
    EXPECT_TRUE(std::regex_match(file_text(file), expected)) << file_text(file);
}

} // namespace
} // namespace chancela::test
