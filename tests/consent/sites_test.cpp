// The remembered sites' file is taken only as the user's own, is read again only when it changed,
// and a file that cannot be trusted allows nothing, says why once, and never stops a question.
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "comum/record_file.hpp"
#include "consent/gate.hpp"
#include "plataforma/sistema/file_descriptor.hpp"
#include "support/captured_output.hpp"
#include "support/temp_dir.hpp"

namespace chancela::consent {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

const std::string good = R"({"sempre_permitir":["https://a.example:443"]})";

// `check` run on another thread, failed when it takes more than a few seconds: a FIFO opened for
// reading without O_NONBLOCK would wait there for a writer, so the test then plays one, as often
// as it takes, and ends.
void finishes_quickly(const std::filesystem::path& fifo, const std::function<void()>& check) {
    auto done = std::async(std::launch::async, check);
    if (done.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "blocked opening " << fifo;
        do {
            const FileDescriptor writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        } while (done.wait_for(20ms) != std::future_status::ready);
    }
    done.get();
}

struct Hostile {
    const char* name;
    std::function<void(const std::filesystem::path& file)> make;
    std::string reason; // what the fault's text says
};

TEST(RememberedSites, AFileThatIsNotTheUsersOwnAllowsNothingAndIsNamedOnce) {
    const std::string too_large = "tem mais de " + std::to_string(sites_file_limit) + " bytes";
    const std::string writable = "pode ser alterado por outros usuários";
    const Hostile cases[] = {
        {"a folder", [](const auto& file) { std::filesystem::create_directory(file); },
         "não é um arquivo comum"},
        {"a FIFO", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "não é um arquivo comum"},
        {"a link to a good file",
         [](const auto& file) {
             write_file(file.parent_path() / "elsewhere.json", good);
             std::filesystem::create_symlink("elsewhere.json", file);
         },
         "é um link simbólico"},
        {"mode 0666", [](const auto& file) { write_file(file, good, 0666); }, writable},
        {"mode 0620", [](const auto& file) { write_file(file, good, 0620); }, writable},
        {"too large",
         [](const auto& file) {
             // Well-formed, so that only its size refuses it.
             std::string big = R"({"sempre_permitir":["https://a.example:443"],"x":")";
             big.append(sites_file_limit, 'x').append("\"}");
             write_file(file, big);
         },
         too_large},
        {"not JSON", [](const auto& file) { write_file(file, "https://a.example:443\n"); },
         "não está no formato esperado"},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir folder;
        const RememberedSites sites(folder.path() / sites_file_name);
        c.make(sites.path());
        const auto kind = std::filesystem::symlink_status(sites.path()).type();
        const std::string content =
            kind == std::filesystem::file_type::regular ? test::file_text(sites.path()) : "";
        const std::string err = test::stderr_of([&] {
            finishes_quickly(sites.path(), [&] {
                for (int question = 0; question < 3; ++question) {
                    EXPECT_FALSE(sites.contains("https://a.example:443"));
                }
            });
        });
        const auto lines = test::lines_of(err);
        ASSERT_EQ(lines.size(), 1U) << err;
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(sites_file_name), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("nenhum site é permitido sem a janela de consentimento"),
                  std::string::npos)
            << lines[0];

        // The command line is told the same, and nothing is written over the file.
        finishes_quickly(sites.path(), [&] {
            const auto listed = sites.list();
            ASSERT_FALSE(listed);
            EXPECT_NE(listed.error().find(c.reason), std::string::npos) << listed.error();
            EXPECT_FALSE(sites.add("https://b.example:443"));
            EXPECT_FALSE(sites.remove("https://a.example:443"));
        });
        EXPECT_EQ(std::filesystem::symlink_status(sites.path()).type(), kind);
        if (kind == std::filesystem::file_type::regular) {
            EXPECT_EQ(test::file_text(sites.path()), content);
        }
    }
}

TEST(RememberedSites, AFaultIsSaidAgainOnlyOnceItChanged) {
    const TempDir folder;
    const RememberedSites sites(folder.path() / sites_file_name);
    const auto asked = [&] {
        return test::lines_of(test::stderr_of([&] {
            (void)sites.contains("https://a.example:443");
            (void)sites.contains("https://a.example:443");
        }));
    };
    write_file(sites.path(), good, 0666);
    EXPECT_EQ(asked().size(), 1U);
    ASSERT_EQ(::chmod(sites.path().c_str(), 0600), 0);
    EXPECT_TRUE(asked().empty());
    EXPECT_TRUE(sites.contains("https://a.example:443"));
    // The same fault once more, after the file was taken in between: said again.
    ASSERT_EQ(::chmod(sites.path().c_str(), 0622), 0);
    EXPECT_EQ(asked().size(), 1U);
    std::filesystem::remove(sites.path());
    std::filesystem::create_directory(sites.path());
    const auto other = asked();
    ASSERT_EQ(other.size(), 1U);
    EXPECT_NE(other[0].find("não é um arquivo comum"), std::string::npos) << other[0];
}

// Counts the opens of one file, as the kernel reports them.
class Opens {
public:
    explicit Opens(const std::filesystem::path& file)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_TRUE(fd_);
        EXPECT_GE(::inotify_add_watch(fd_.get(), file.c_str(), IN_OPEN), 0);
    }
    // The opens since the last call.
    int taken() {
        int opens = 0;
        alignas(inotify_event) char events[4096];
        for (ssize_t n = 0; (n = ::read(fd_.get(), events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

private:
    FileDescriptor fd_;
};

TEST(RememberedSites, AnUnchangedFileIsNotReadAgainAndAChangeIsSeenAtTheNextQuestion) {
    const TempDir folder;
    const RememberedSites sites(folder.path() / sites_file_name);
    write_file(sites.path(), good);
    Opens opens(sites.path());
    EXPECT_TRUE(sites.contains("https://a.example:443"));
    EXPECT_EQ(opens.taken(), 1);
    for (int question = 0; question < 50; ++question) {
        ASSERT_TRUE(sites.contains("https://a.example:443"));
        ASSERT_FALSE(sites.contains("https://b.example:443"));
    }
    EXPECT_EQ(opens.taken(), 0);

    // Changed in place to the same size: its time of change tells.
    const auto changed = std::filesystem::last_write_time(sites.path());
    write_file(sites.path(), R"({"sempre_permitir":["https://b.example:443"]})");
    std::filesystem::last_write_time(sites.path(), changed + 1s);
    EXPECT_FALSE(sites.contains("https://a.example:443"));
    EXPECT_TRUE(sites.contains("https://b.example:443"));

    // Revoked by another process (the command line) and deleted: seen at once.
    ASSERT_EQ(RememberedSites(sites.path()).remove("https://b.example:443"), true);
    EXPECT_FALSE(sites.contains("https://b.example:443"));
    ASSERT_TRUE(RememberedSites(sites.path()).add("https://c.example:443"));
    EXPECT_TRUE(sites.contains("https://c.example:443"));
    std::filesystem::remove(sites.path());
    EXPECT_FALSE(sites.contains("https://c.example:443"));
    EXPECT_EQ(sites.list(), std::vector<std::string>{});
}

TEST(RememberedSites, SavingNeverWritesThroughALinkOrOverAnotherKindOfFile) {
    const TempDir folder;
    const auto file = folder.path() / sites_file_name;
    const auto target = folder.path() / "elsewhere.json";
    std::filesystem::create_symlink("elsewhere.json", file);
    const auto linked = replace_file(file, good);
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().find("é um link simbólico"), std::string::npos) << linked.error();
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_FALSE(std::filesystem::exists(target));

    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const auto fifo = replace_file(file, good);
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().find("não é um arquivo comum"), std::string::npos) << fifo.error();
    EXPECT_FALSE(std::filesystem::is_regular_file(file));
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

// A folder in the file's place: a page's request is asked about in the window as if nothing were
// remembered, and "always" is then not kept, which is said in a line that shows the site as the
// log shows a caller's values, however long the page's origin.
TEST(RememberedSites, AFileThatCannotBeTrustedNeverStopsTheQuestion) {
    const TempDir folder;
    std::filesystem::create_directory(folder.path() / sites_file_name);
    int windows = 0;
    Gate gate({.window = true,
               .allow_list = false,
               .sites = RememberedSites(folder.path() / sites_file_name),
               .timeout = 60s},
              [&windows](const Question&, std::chrono::milliseconds) {
                  ++windows;
                  return Answer::always;
              });
    const std::string huge = "https://" + std::string(30'000, 'a') + ".example";
    const std::string err = test::stderr_of([&] {
        for (const std::string& origin : {std::string("https://a.example"), huge}) {
            const auto decision = gate.decide(origin, Operation::sign_data, {});
            ASSERT_TRUE(decision);
            EXPECT_TRUE(decision->allowed);
            EXPECT_EQ(decision->by, "window");
        }
    });
    EXPECT_EQ(windows, 2);
    EXPECT_NE(err.find("não é um arquivo comum"), std::string::npos) << err;
    const auto lines = test::lines_of(err);
    EXPECT_EQ(std::ranges::count_if(lines,
                                    [](const std::string& line) {
                                        return line.starts_with(
                                            "Não foi possível lembrar a permissão de");
                                    }),
              2);
    for (const std::string& line : lines) {
        EXPECT_LT(line.size(), 1024U) << line.substr(0, 200);
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() / sites_file_name));
}

} // namespace
} // namespace chancela::consent
