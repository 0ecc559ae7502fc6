// A request's body waits in a scratch file: private to the process, readable back at any offset,
// and nothing of it left in the folder, now or after a sweep.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plataforma/sistema/files.hpp"
#include "support/temp_dir.hpp"

namespace chancela::sistema {
namespace {

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The whole content, read back in pieces of `piece` bytes.
std::string read_back(const ScratchFile& file, std::size_t piece) {
    std::string content;
    std::vector<char> buffer(piece);
    for (;;) {
        const auto read = file.read_at(content.size(), buffer.data(), buffer.size());
        EXPECT_TRUE(read.has_value()) << read.error();
        if (!read || *read == 0) {
            return content;
        }
        content.append(buffer.data(), *read);
    }
}

TEST(ScratchFile, HoldsWhatIsAppendedAndLeavesNoNameBehind) {
    const test::TempDir folder;
    std::string written;
    {
        auto file = ScratchFile::make(folder.path());
        ASSERT_TRUE(file.has_value()) << file.error();
        for (int i = 0; i < 300; ++i) {
            const std::string piece(static_cast<std::size_t>(i * 37 % 4096 + 1),
                                    static_cast<char>('a' + i % 26));
            ASSERT_TRUE(file->append(piece).has_value());
            written += piece;
        }
        EXPECT_EQ(file->size(), written.size());
        for (const std::size_t piece : {std::size_t{1} << 16, std::size_t{4093}}) {
            EXPECT_EQ(read_back(*file, piece), written) << piece;
        }
        char byte = 0;
        EXPECT_EQ(file->read_at(written.size() + 10, &byte, 1), 0U);
        // No other process can open it by name: there is none.
        EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{});

        auto other = ScratchFile::make(folder.path());
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->size(), 0U);
        EXPECT_EQ(read_back(*other, 64), "");
    }
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{});
}

TEST(ScratchFile, AFolderThatIsNotThereIsTheSystemsError) {
    const test::TempDir folder;
    const auto file = ScratchFile::make(folder.path() / "ausente");
    ASSERT_FALSE(file.has_value());
    EXPECT_FALSE(file.error().empty());
}

// What a process stopped abruptly left is swept; what is not a scratch file stays.
TEST(ScratchFile, TheSweepRemovesLeftOversOnly) {
    const test::TempDir folder;
    for (const char* name : {"corpo-0123456789abcdef0123456789abcdef", "corpo-x", "config.json",
                             "atividade.jsonl", "xcorpo-1"}) {
        std::ofstream(folder.path() / name) << "x";
    }
    std::filesystem::create_symlink(folder.path() / "config.json", folder.path() / "corpo-link");
    EXPECT_EQ(sweep_scratch_files(folder.path()), 3U);
    auto names = names_in(folder.path());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"atividade.jsonl", "config.json", "xcorpo-1"}));
    EXPECT_EQ(sweep_scratch_files(folder.path() / "ausente"), 0U);
}

} // namespace
} // namespace chancela::sistema
