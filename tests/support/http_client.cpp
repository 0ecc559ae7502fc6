#include "support/http_client.hpp"

#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace chancela::test {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

tcp::endpoint loopback(std::uint16_t port) {
    return {asio::ip::make_address_v4("127.0.0.1"), port};
}

HttpReply to_reply(bhttp::response<bhttp::string_body>& message) {
    HttpReply reply;
    reply.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
        std::string name(field.name_string());
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        reply.headers[name] = std::string(field.value());
    }
    reply.body = std::move(message.body());
    return reply;
}

HttpReply read_reply(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    do { // skips interim replies (100 Continue)
        parser.emplace();
        parser->body_limit(64 * 1024 * 1024);
        bhttp::read(socket, buffer, *parser);
    } while (parser->get().result_int() / 100 == 1);
    return to_reply(parser->get());
}

} // namespace

HttpReply send_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const Headers& headers, const std::string& body) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(loopback(port));
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) {
        req.insert(name, value);
    }
    req.body() = body;
    if (!body.empty() || method == "POST") {
        req.prepare_payload();
    }
    req.keep_alive(false);
    bhttp::write(socket, req);
    boost::beast::flat_buffer buffer;
    return read_reply(socket, buffer);
}

HttpReply send_raw(std::uint16_t port, const std::string& bytes) {
    return send_raw(port, bytes, 1).front();
}

std::vector<HttpReply> send_raw(std::uint16_t port, const std::string& bytes, std::size_t count) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(loopback(port));
    // The server may answer and close before it has read everything (a refused body): keep
    // whatever reply it sent.
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(bytes), ignored);
    boost::beast::flat_buffer buffer;
    std::vector<HttpReply> replies;
    while (replies.size() < count) {
        replies.push_back(read_reply(socket, buffer));
    }
    return replies;
}

RawExchange send_raw_until_closed(std::uint16_t port, const std::string& bytes,
                                  std::chrono::milliseconds deadline) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(loopback(port));
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(bytes), ignored);
    RawExchange exchange;
    boost::beast::flat_buffer buffer;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                bhttp::response_parser<bhttp::string_body> parser;
                parser.body_limit(64 * 1024 * 1024);
                auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser,
                                                          asio::as_tuple(asio::use_awaitable));
                if (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset) {
                    exchange.closed = true;
                }
                if (ec) {
                    co_return;
                }
                if (parser.get().result_int() / 100 != 1) {
                    exchange.replies.push_back(to_reply(parser.get()));
                }
            }
        },
        asio::detached);
    ioc.run_for(deadline);
    exchange.leftover = boost::beast::buffers_to_string(buffer.data());
    return exchange;
}

HttpReply post_json(std::uint16_t port, const std::string& target, const std::string& json) {
    return send_request(port, "POST", target, {{"Content-Type", "application/json"}}, json);
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        asio::io_context ioc;
        tcp::socket socket(ioc);
        boost::system::error_code ec;
        socket.connect(loopback(port), ec);
        // The service's port lies in the ephemeral range: while nothing listens, a connection
        // given that port as its own source meets itself (simultaneous open) and succeeds.
        if (!ec && socket.local_endpoint(ec) != socket.remote_endpoint(ec) && !ec) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace chancela::test
