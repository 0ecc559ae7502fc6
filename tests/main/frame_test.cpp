#include <gtest/gtest.h>

#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "fake_backends.hpp"
#include "support/http_client.hpp"
#include "support/in_process_server.hpp"

namespace chancela::test {
namespace {

const std::string internal = "Erro interno: Blocking thread pool is shut down unexpectedly";
const std::string not_found = "Certificado com serial erro não encontrado";

struct FrameCase {
    std::string route;
    std::string serial;
    int status;
    std::string reply;
};

TEST(HandlerFrame, ShapesEachOutcomeAsItsRouteDoes) {
    InProcessServer server(fake_backends(), 1);
    const std::vector<FrameCase> cases = {
        {"/sign_challenge", "s", 200, R"({"assinatura":"s","certificado":"f"})"},
        {"/sign_challenge", "erro", 400, "\"" + not_found + "\""},
        {"/sign_challenge", "falha", 500, "\"" + internal + "\""},
        {"/sign_bytes", "s", 200, R"({"assinatura":"s","certificado":"f"})"},
        {"/sign_bytes", "erro", 400, R"({"error":")" + not_found + "\"}"},
        {"/sign_bytes", "falha", 500, R"({"error":")" + internal + "\"}"},
        {"/sign_pdf", "s", 200, R"({"pdf_assinado":"f"})"},
        {"/sign_pdf", "erro", 400, R"({"error":")" + not_found + "\"}"},
        {"/sign_pdf", "falha", 500, R"({"error":")" + internal + "\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route + " " + c.serial);
        const auto reply =
            post_json(server.port(), c.route, R"({"serial":")" + c.serial + R"(","frase":"f"})");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(reply.header("content-type"), "application/json");
    }
}

TEST(HandlerFrame, ErrorStringEscapesQuotesAndBackslashes) {
    http::Backends backends;
    backends.assinar_frase = [](const std::string&,
                                const std::string&) -> http::Backends::Assinatura {
        return std::unexpected(std::string("diz \"não\" \\ fim"));
    };
    InProcessServer server(backends, 1);
    const auto reply = post_json(server.port(), "/sign_challenge", R"(["a","b"])");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"("diz \"não\" \\ fim")");
}

TEST(HandlerFrame, SlowBackEndDoesNotHoldUpItsWorker) {
    InProcessServer server(fake_backends(), 1);
    auto slow = std::async(std::launch::async, [&] {
        return post_json(server.port(), "/sign_bytes", R"({"serial":"lento","frase":"f"})");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto quick = post_json(server.port(), "/sign_bytes", R"({"serial":"s","frase":"f"})");
    EXPECT_EQ(quick.status, 200);
    // The quick reply came while the slow back end (a second) was still at work.
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(slow.get().status, 200);
}

TEST(HandlerFrame, KeepAliveConnectionServesSeveralRequests) {
    InProcessServer server(fake_backends(), 1);
    const std::string request =
        "POST /sign_bytes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 26\r\n\r\n"
        R"({"serial":"a","frase":"b"})";
    // Two requests on one connection, the second closing it: both get answers.
    const std::string closing =
        "POST /sign_bytes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: 26\r\n\r\n"
        R"({"serial":"c","frase":"d"})";
    const auto replies = send_raw(server.port(), request + closing, 2);
    EXPECT_EQ(replies[0].body, R"({"assinatura":"a","certificado":"b"})");
    EXPECT_EQ(replies[1].body, R"({"assinatura":"c","certificado":"d"})");
    EXPECT_EQ(replies[1].header("connection"), "close");
}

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
