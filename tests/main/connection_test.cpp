#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/fake_backends.hpp"
#include "support/in_process_server.hpp"

namespace chancela::test {
namespace {

// Reads from a connection until the server closes it; returns what arrived and how long it took.
std::pair<std::string, std::chrono::milliseconds> until_closed(std::uint16_t port,
                                                               const std::string& bytes) {
    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    const auto start = std::chrono::steady_clock::now();
    asio::write(socket, asio::buffer(bytes));
    std::string received;
    boost::system::error_code ec;
    char buffer[4096];
    while (!ec) {
        received.append(buffer, socket.read_some(asio::buffer(buffer), ec));
    }
    return {received, std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)};
}

TEST(ConnectionTimeouts, IdleAndSlowHeadConnectionsAreClosed) {
    ServerSettings settings;
    settings.workers = 1;
    settings.keep_alive = std::chrono::milliseconds(300);
    settings.request_head = std::chrono::milliseconds(300);
    settings.disconnect = std::chrono::milliseconds(100);
    InProcessServer server(fake_backends(), settings);

    // Nothing sent, or half a head: closed after the head timeout, without a reply.
    for (const std::string sent : {"", "GET /nada HTTP/1.1\r\nHost: 127.0.0.1\r\n"}) {
        const auto [received, took] = until_closed(server.port(), sent);
        EXPECT_EQ(received, "");
        EXPECT_GE(took, std::chrono::milliseconds(250));
        EXPECT_LT(took, std::chrono::seconds(3));
    }
    // After a reply on a kept-alive connection: closed after the keep-alive timeout.
    const auto [received, took] =
        until_closed(server.port(), "GET /nada HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(received.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << received;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(ConnectionTimeouts, MalformedHeadGetsBadRequestAndTheConnectionCloses) {
    InProcessServer server(fake_backends(), 1);
    const auto [received, took] = until_closed(server.port(), "NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(received.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << received;
}

} // namespace
} // namespace chancela::test
