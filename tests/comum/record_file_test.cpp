#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "comum/record_file.hpp"
#include "comum/text.hpp"
#include "support/temp_dir.hpp"

namespace chancela::test {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

class Record : public ::testing::Test {
protected:
    RecordFile file(std::uint64_t limit) const {
        return RecordFile(dir.path() / "a.jsonl", limit, 1);
    }
    std::string current() const { return file_text(dir.path() / "a.jsonl"); }
    std::string older() const { return file_text(dir.path() / "a.1.jsonl"); }
    TempDir dir;
};

TEST_F(Record, AppendsWholeLinesToAFileOnlyTheUserReads) {
    auto record = file(1024);
    ASSERT_TRUE(record.append("um").has_value());
    ASSERT_TRUE(record.append("dois").has_value());
    EXPECT_EQ(current(), "um\ndois\n");
    EXPECT_EQ(mode_of(dir.path() / "a.jsonl"), 0600u);
    // Lines already there are kept: the file is only ever appended to.
    auto again = file(1024);
    ASSERT_TRUE(again.append("três").has_value());
    EXPECT_EQ(current(), "um\ndois\ntrês\n");
}

TEST_F(Record, ALineThatWouldPassTheLimitStartsANewFileAndKeepsOneOlder) {
    auto record = file(20); // two lines of 9 bytes and their line feeds
    for (const std::string line : {"linha-001", "linha-002", "linha-003"}) {
        ASSERT_TRUE(record.append(line).has_value());
    }
    EXPECT_EQ(older(), "linha-001\nlinha-002\n");
    EXPECT_EQ(current(), "linha-003\n");
    for (const std::string line : {"linha-004", "linha-005"}) {
        ASSERT_TRUE(record.append(line).has_value());
    }
    // The older file is replaced, never a third one kept.
    EXPECT_EQ(older(), "linha-003\nlinha-004\n");
    EXPECT_EQ(current(), "linha-005\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              2);
    // A line longer than the limit still goes out whole, in a file of its own.
    const std::string long_line(50, 'x');
    ASSERT_TRUE(record.append(long_line).has_value());
    EXPECT_EQ(older(), "linha-005\n");
    EXPECT_EQ(current(), long_line + "\n");
    EXPECT_EQ(mode_of(dir.path() / "a.jsonl"), 0600u);
}

TEST_F(Record, ConcurrentLinesNeverTearOrInterleave) {
    auto record = file(64 * 1024 * 1024);
    constexpr int threads = 50;
    constexpr int lines = 40;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&record, t] {
            for (int i = 0; i < lines; ++i) {
                // Lines of different lengths, up to some KiB.
                const std::string line = std::to_string(t) + ":" + std::to_string(i) + ":" +
                                         std::string(static_cast<std::size_t>(t * 97 + i),
                                                     static_cast<char>('a' + t % 26));
                EXPECT_TRUE(record.append(line).has_value());
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    std::istringstream in(current());
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        ASSERT_NE(second, std::string::npos) << line.substr(0, 40);
        const int t = std::stoi(line.substr(0, first));
        const int i = std::stoi(line.substr(first + 1, second - first - 1));
        EXPECT_EQ(line.substr(second + 1),
                  std::string(static_cast<std::size_t>(t * 97 + i), 'a' + t % 26));
        EXPECT_TRUE(seen.insert(line.substr(0, second)).second)
            << "twice: " << line.substr(0, second);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * lines));
}

TEST_F(Record, AFileThatCannotBeWrittenIsAnErrorNamingIt) {
    RecordFile record(dir.path() / "falta" / "a.jsonl", 100, 1);
    const auto written = record.append("linha");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Não foi possível gravar em " +
                                   (dir.path() / "falta" / "a.jsonl").string() +
                                   ": No such file or directory");
}

TEST_F(Record, StateFolderFollowsXdgStateHomeAndIsMadeForTheUserOnly) {
    const char* saved_home = std::getenv("HOME");
    const char* saved_state = std::getenv("XDG_STATE_HOME");
    const std::string home = saved_home ? saved_home : "";
    const std::string state = saved_state ? saved_state : "";

    ::setenv("HOME", "/usuarios/titular", 1);
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(state_folder(), "/usuarios/titular/.local/state/chancela");
    ::setenv("XDG_STATE_HOME", (dir.path() / "estado").c_str(), 1);
    EXPECT_EQ(state_folder(), dir.path() / "estado" / "chancela");
    ::unsetenv("HOME");
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(state_folder(), std::nullopt);

    ASSERT_TRUE(make_private_folder(dir.path() / "estado" / "chancela").has_value());
    EXPECT_EQ(mode_of(dir.path() / "estado"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "estado" / "chancela"), 0700u);
    // A folder that exists is left as it is.
    ::chmod((dir.path() / "estado").c_str(), 0750);
    ASSERT_TRUE(make_private_folder(dir.path() / "estado" / "chancela").has_value());
    EXPECT_EQ(mode_of(dir.path() / "estado"), 0750u);

    saved_home ? (void)::setenv("HOME", home.c_str(), 1) : (void)::unsetenv("HOME");
    saved_state ? (void)::setenv("XDG_STATE_HOME", state.c_str(), 1)
                : (void)::unsetenv("XDG_STATE_HOME");
}

TEST(UtcTimestamp, IsTheUtcTimeToTheMillisecond) {
    using namespace std::chrono;
    const auto when = sys_days(2026y / December / 16) + 10h + 4min + 5s + 123ms + 900us;
    EXPECT_EQ(utc_timestamp(when), "2026-12-16T10:04:05.123Z");
    EXPECT_EQ(utc_timestamp(sys_days(2000y / January / 1)), "2000-01-01T00:00:00.000Z");
}

} // namespace
} // namespace chancela::test
