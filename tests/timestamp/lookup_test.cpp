#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include "comum/digest.hpp"
#include "plataforma/sistema/file_descriptor.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "timestamp/client.hpp"

// The client's deadline against a name server that never answers. The system's resolver gives
// up on its own only after seconds (here 3 s, by the resolv.conf the test writes); the client
// must return at its deadline all the same.
namespace chancela::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view prefix = "Erro no carimbo de tempo: ";

// The view of the system the lookup is made in: the name server 127.0.0.1, which gets the
// queries and never answers, and DNS alone for host names.
constexpr std::string_view resolv_conf = "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n";
constexpr std::string_view nsswitch_conf = "hosts: dns\n";

// Makes this process a network of its own (only its loopback interface, up) and its own view of
// /etc/resolv.conf and /etc/nsswitch.conf, the files of `folder` bound over the system's in a
// mount namespace of its own, so nothing outside the process sees them. Returns what failed,
// empty when all went well; it needs root (or the capability to make namespaces).
std::string isolate(const fs::path& folder) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        return std::string("unshare: ") + std::strerror(errno);
    }
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    }
    for (const char* name : {"resolv.conf", "nsswitch.conf"}) {
        const fs::path ours = folder / name;
        const fs::path system = fs::path("/etc") / name;
        if (::mount(ours.c_str(), system.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return "mount --bind " + system.string() + ": " + std::strerror(errno);
        }
    }
    const FileDescriptor control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    if (!control || ::ioctl(control.get(), SIOCGIFFLAGS, &loopback) != 0) {
        return std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
    }
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    if (::ioctl(control.get(), SIOCSIFFLAGS, &loopback) != 0) {
        return std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
    }
    return {};
}

// A UDP socket on 127.0.0.1:53 that is never read: queries arrive, no answer leaves.
FileDescriptor silent_name_server() {
    FileDescriptor server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server &&
        ::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return FileDescriptor();
    }
    return server;
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What the isolated child saw, as it wrote it to the pipe: "skip\n<reason>" or
// "<milliseconds>\n<1 when the lookup's thread ended afterwards, else 0>\n<the error text>".
std::string in_isolated_child(const fs::path& folder, const std::string& url,
                              std::chrono::milliseconds timeout, int& status) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return "skip\npipe2 failed";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        if (const std::string failed = isolate(folder); !failed.empty()) {
            write_all(ends[1], "skip\n" + failed);
            ::_exit(0);
        }
        const FileDescriptor server = silent_name_server();
        if (!server) {
            write_all(ends[1], std::string("skip\nbind 127.0.0.1:53: ") + std::strerror(errno));
            ::_exit(0);
        }
        const std::size_t threads = process_threads();
        const auto imprint = sha256("documento").value();
        const auto started = std::chrono::steady_clock::now();
        const auto token =
            timestamp::request_token(boost::urls::parse_uri(url).value(), imprint, {}, timeout);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        // The late lookup ends when the resolver gives up, and its thread with it; writing its
        // result then must touch nothing the call freed (the sanitizers' builds would stop here).
        const bool thread_ended = eventually([&] { return process_threads() <= threads; }, 15s);
        write_all(ends[1], std::to_string(elapsed.count()) + "\n" + (thread_ended ? "1" : "0") +
                               "\n" + (token ? "(token)" : token.error()));
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string seen;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) {
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    status = -1;
    if (child > 0) {
        ::waitpid(child, &status, 0);
    }
    return seen;
}

TEST(TimeStampLookup, SilentNameServerEndsAtTheDeadline) {
    const TempDir folder;
    write_file(folder.path() / "resolv.conf", std::string(resolv_conf), 0644);
    write_file(folder.path() / "nsswitch.conf", std::string(nsswitch_conf), 0644);
    const std::string url = "http://carimbo.example/";
    int status = 0;

    const std::string seen = in_isolated_child(folder.path(), url, 300ms, status);

    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ": " << seen;
    if (seen.starts_with("skip\n")) {
        GTEST_SKIP() << "no network and mount namespace of the test's own: " << seen.substr(5);
    }
    const auto first = seen.find('\n');
    const auto second = seen.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos) << seen;
    const long elapsed = std::stol(seen.substr(0, first));
    EXPECT_EQ(seen.substr(second + 1),
              std::string(prefix) + "servidor " + url + " não respondeu em 300 ms");
    // The resolver alone takes 3 s to give up.
    EXPECT_LT(elapsed, 300 + 700) << "milliseconds";
    EXPECT_EQ(seen.substr(first + 1, 1), "1") << "the lookup's thread did not end";
}

} // namespace
} // namespace chancela::test
