#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // A folder above that exists is left as it is; the folder itself, if others could plant or
    // read files in it, is narrowed to the user.
    ::chmod((dir.path() / "estado").c_str(), 0750);
    ::chmod((dir.path() / "estado" / "chancela").c_str(), 0777);
    ASSERT_TRUE(make_private_folder(dir.path() / "estado" / "chancela").has_value());
    EXPECT_EQ(mode_of(dir.path() / "estado"), 0750u);
    EXPECT_EQ(mode_of(dir.path() / "estado" / "chancela"), 0700u);

    saved_home ? (void)::setenv("HOME", home.c_str(), 1) : (void)::unsetenv("HOME");
    saved_state ? (void)::setenv("XDG_STATE_HOME", state.c_str(), 1)
                : (void)::unsetenv("XDG_STATE_HOME");
}

TEST_F(Record, SeveralOlderFilesMoveOnePlaceAndTheOldestGoes) {
    RecordFile record(dir.path() / "chancela.log", 20, 3); // two lines of 9 bytes per file
    EXPECT_EQ(record.older(2), dir.path() / "chancela.2.log");
    for (int i = 1; i <= 9; ++i) {
        ASSERT_TRUE(record.append(format("linha-00{}", i)).has_value());
    }
    EXPECT_EQ(file_text(dir.path() / "chancela.log"), "linha-009\n");
    EXPECT_EQ(file_text(record.older(1)), "linha-007\nlinha-008\n");
    EXPECT_EQ(file_text(record.older(2)), "linha-005\nlinha-006\n");
    EXPECT_EQ(file_text(record.older(3)), "linha-003\nlinha-004\n");
    EXPECT_FALSE(std::filesystem::exists(record.older(4)));
}

TEST_F(Record, ALineCutShortBeforeIsClosedBeforeTheNextOne) {
    {
        std::ofstream half(dir.path() / "a.jsonl", std::ios::binary);
        half << "{\"time\":\"2026-12-17T03:37:05";
    }
    ::chmod((dir.path() / "a.jsonl").c_str(), 0600);
    auto record = file(1024);
    ASSERT_TRUE(record.append("{}").has_value());
    EXPECT_EQ(current(), "{\"time\":\"2026-12-17T03:37:05\n{}\n");
}

// Runs `scenario` in a child process, where a mount namespace or a resource limit stays its own,
// and returns what it returned; nothing when the child could not set the scenario up.
std::optional<std::string> in_child(const std::function<std::optional<std::string>()>& scenario) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const auto result = scenario();
        if (!result) {
            ::_exit(77);
        }
        std::size_t sent = 0;
        while (sent < result->size()) {
            const ssize_t n = ::write(pipe_fds[1], result->data() + sent, result->size() - sent);
            if (n <= 0) {
                ::_exit(1);
            }
            sent += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return out;
}

// A disk that fills up under the record and gets space back: `fill` leaves less room than a line
// after the lines written so far, `free` gives room again. Each runs in the child.
struct FullDisk {
    std::string name;
    std::function<bool(const std::filesystem::path& folder)> prepare;
    std::function<bool(const std::filesystem::path& file)> fill;
    std::function<bool(const std::filesystem::path& folder)> free;
};

// Fills the file system of `folder` with one file, "enchimento", until it takes no more.
bool fill_with_a_file(const std::filesystem::path& folder) {
    const int fd = ::open((folder / "enchimento").c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) {
        return false;
    }
    const std::string block(512, 'z');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
    return true;
}

TEST_F(Record, ALineIsWrittenWholeOrNotAtAllWhenTheDiskIsFull) {
    const std::vector<FullDisk> ways = {
        {"a small tmpfs",
         // Needs the right to mount (root here and in CI); skipped where it is refused.
         [](const std::filesystem::path& folder) {
             return ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=8k") == 0;
         },
         [](const std::filesystem::path& file) { return fill_with_a_file(file.parent_path()); },
         [](const std::filesystem::path& folder) {
             return std::filesystem::remove(folder / "enchimento");
         }},
        {"a file size limit",
         [](const std::filesystem::path&) { return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR; },
         // Room for 50 bytes of the next 100-byte line: the write is cut short there.
         [](const std::filesystem::path& file) {
             rlimit limit{};
             ::getrlimit(RLIMIT_FSIZE, &limit);
             limit.rlim_cur = std::filesystem::file_size(file) + 50;
             return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
         },
         [](const std::filesystem::path&) {
             rlimit limit{};
             ::getrlimit(RLIMIT_FSIZE, &limit);
             limit.rlim_cur = limit.rlim_max;
             return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
         }},
    };
    for (const FullDisk& way : ways) {
        SCOPED_TRACE(way.name);
        const TempDir folder;
        const auto disk = folder.path() / "disco";
        std::filesystem::create_directory(disk);
        // The child answers the file's text and, after a NUL, the lines it was told went out.
        const auto result = in_child([&]() -> std::optional<std::string> {
            if (!way.prepare(disk)) {
                return std::nullopt;
            }
            RecordFile record(disk / "a.jsonl", 1 << 20, 1);
            std::string written;
            int failures = 0;
            const auto append = [&](const std::string& line) {
                if (record.append(line)) {
                    written += line + "\n";
                } else {
                    ++failures;
                }
            };
            for (int i = 0; i < 3; ++i) {
                append(format("{\"linha\":{},\"texto\":\"{}\"}", i, std::string(80, 'x')));
            }
            if (!way.fill(disk / "a.jsonl")) {
                return "could not fill the disk";
            }
            for (int i = 3; i < 100 && failures < 2; ++i) {
                append(format("{\"linha\":{},\"texto\":\"{}\"}", i, std::string(80, 'x')));
            }
            if (failures < 2 || !way.free(disk)) {
                return "the disk never filled up, or could not be freed";
            }
            append(R"({"depois":true})");
            return file_text(disk / "a.jsonl") + '\0' + written;
        });
        if (!result) {
            if (way.name == "a small tmpfs") {
                continue; // no right to mount here; the file size limit below still runs
            }
            FAIL() << "the child could not run the scenario";
        }
        const auto nul = result->find('\0');
        ASSERT_NE(nul, std::string::npos) << *result;
        const std::string text = result->substr(0, nul);
        EXPECT_EQ(text, result->substr(nul + 1));
        EXPECT_TRUE(text.ends_with("{\"depois\":true}\n")) << text;
    }
}

TEST_F(Record, WritesOnlyARegularFileOfTheUsersOwnWithOneName) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path& file, const std::filesystem::path& target)>
            plant;
        std::string reason;
        bool root_only = false;
    };
    const std::vector<Case> cases = {
        {"symbolic link to a file of the user's",
         [](const auto& file, const auto& target) {
             std::filesystem::create_symlink(target, file);
         },
         "é um link simbólico"},
        {"symbolic link to nothing yet",
         [](const auto& file, const auto& target) {
             std::filesystem::create_symlink(target.parent_path() / "novo", file);
         },
         "é um link simbólico"},
        {"hard link",
         [](const auto& file, const auto& target) {
             std::filesystem::create_hard_link(target, file);
         },
         "o arquivo tem mais de um nome (link físico)"},
        {"FIFO", [](const auto& file, const auto&) { ::mkfifo(file.c_str(), 0600); },
         "não é um arquivo comum"},
        {"another user's file",
         [](const auto& file, const auto&) {
             std::ofstream(file) << "";
             ::chmod(file.c_str(), 0666);
             (void)::chown(file.c_str(), 65534, 65534);
         },
         "o arquivo pertence a outro usuário", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && ::geteuid() != 0) {
            continue; // only root can give a file away
        }
        const TempDir folder;
        const auto target = folder.path() / "alvo";
        std::ofstream(target) << "do usuário\n";
        ::chmod(target.c_str(), 0644);
        const auto file = folder.path() / "chancela.log";
        c.plant(file, target);

        RecordFile record(file, 1 << 20, 1);
        const auto written = record.append("linha forjada");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), "Não foi possível gravar em " + file.string() + ": " + c.reason);
        EXPECT_EQ(file_text(target), "do usuário\n");
        EXPECT_EQ(mode_of(target), 0644u);
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "novo"));
    }
}

TEST_F(Record, AStateFolderOfAnotherUserIsNotUsed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder away";
    }
    const auto folder = dir.path() / "chancela";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const auto made = make_private_folder(folder);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(),
              "A pasta " + folder.string() + " não foi usada: ela pertence a outro usuário");
}

TEST(UtcTimestamp, IsTheUtcTimeToTheMillisecond) {
    using namespace std::chrono;
    const auto when = sys_days(2026y / December / 16) + 10h + 4min + 5s + 123ms + 900us;
    EXPECT_EQ(utc_timestamp(when), "2026-12-16T10:04:05.123Z");
    EXPECT_EQ(utc_timestamp(sys_days(2000y / January / 1)), "2000-01-01T00:00:00.000Z");
}

} // namespace
} // namespace chancela::test
