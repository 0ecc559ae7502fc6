#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "comum/console.hpp"
#include "support/captured_output.hpp"
#include "support/temp_dir.hpp"

namespace chancela::test {
namespace {

TEST(ConsoleCopy, LinesOfBothStreamsGoToTheLogAfterTheTimeAndNotesToTheLogAlone) {
    TempDir dir;
    const auto file = dir.path() / "chancela.log";
    console::copy_to(std::make_shared<RecordFile>(file, 1 << 20, 1));
    const Printed printed = printed_by([] {
        console::out("na saída");
        console::err("no erro: \"ç\"");
        console::note("só no registro");
    });
    console::copy_to(nullptr);
    // On the console alone.
    EXPECT_EQ(stderr_of([] { console::err("depois"); }), "depois\n");

    EXPECT_EQ(printed.out, "na saída\n");
    EXPECT_EQ(printed.err, "no erro: \"ç\"\n");
    const std::string stamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )";
    const std::regex expected(stamp + "na saída\n" + stamp + "no erro: \"ç\"\n" + stamp +
                              "só no registro\n");
    EXPECT_TRUE(std::regex_match(file_text(file), expected)) << file_text(file);
}

} // namespace
} // namespace chancela::test
