#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "comum/allocator.hpp"
#include "support/eventually.hpp"
#include "support/fake_backends.hpp"
#include "support/http_client.hpp"
#include "support/in_process_server.hpp"

namespace chancela::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}

TEST(ListeningSocket, APortAlreadyListeningCannotBeBoundAgain) {
    InProcessServer first(fake_backends(), 1);
    asio::io_context control;
    ServerSettings settings;
    settings.address = {asio::ip::make_address_v4("127.0.0.1"), first.port()};
    settings.workers = 1;
    Server second(control, settings, make_application(fake_backends()));
    const auto bound = second.bind();
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), asio::error::address_in_use);
}

TEST(BlockingThreads, ThreadsOfABurstEndOnceIdle) {
    ServerSettings settings;
    settings.workers = 1;
    settings.pool_idle = 100ms;
    InProcessServer server(fake_backends(), settings);
    const std::size_t resting = process_threads();
    std::vector<std::future<HttpReply>> burst;
    for (int i = 0; i < 8; ++i) { // each back end takes a second: eight pool threads
        burst.push_back(std::async(std::launch::async, [&] {
            return post_json(server.port(), "/sign_bytes", R"({"serial":"lento","frase":"f"})");
        }));
    }
    for (auto& reply : burst) {
        EXPECT_EQ(reply.get().status, 200);
    }
    burst.clear();
    EXPECT_TRUE(eventually([&] { return process_threads() == resting; })) << process_threads();
}

TEST(MemoryRelease, BuffersOfLargeRequestsGoBackOnceTheyAreOver) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in its quarantine, whatever "
                    "glibc gives back";
#endif
    reuse_large_buffers();
    ServerSettings settings;
    settings.workers = 2;
    settings.memory_release = 100ms;
    InProcessServer server(fake_backends(), settings);
    // The back end echoes the serial: 1.9 MB in, 1.9 MB out.
    const std::string body = R"({"serial":")" + std::string(1'900'000, 'A') + R"(","frase":"f"})";
    const std::string request =
        "POST /sign_bytes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::size_t resting = resident_bytes();
    // Clients that allocate nothing per reply, so that what stays resident is the server's.
    const auto client = [&] {
        asio::io_context ioc;
        asio::ip::tcp::socket socket(ioc);
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
        asio::write(socket, asio::buffer(request));
        static thread_local char sink[64 * 1024];
        boost::system::error_code ec;
        std::size_t received = 0;
        while (!ec) {
            received += socket.read_some(asio::buffer(sink), ec);
        }
        return received;
    };
    std::vector<std::future<std::size_t>> storm;
    for (int i = 0; i < 48; ++i) {
        storm.push_back(std::async(std::launch::async, client));
    }
    for (auto& received : storm) {
        EXPECT_GT(received.get(), 1'900'000u);
    }
    storm.clear();
    // Without the release some 70-100 MiB stay; with it, what the allocator may keep at the top
    // of its heap (below its 32 MiB trim threshold) and a little more.
    constexpr std::size_t allowance = 40 * 1024 * 1024;
    EXPECT_TRUE(eventually([&] { return resident_bytes() < resting + allowance; }))
        << (static_cast<long long>(resident_bytes()) - static_cast<long long>(resting)) / 1024
        << " KiB above the resting size";
}

} // namespace
} // namespace chancela::test
