#include "timestamp/client.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "comum/openssl.hpp"
#include "timestamp/lookup.hpp"
#include "timestamp/messages.hpp"
#include "timestamp/protocol.hpp"
#include "timestamp/trust.hpp"

namespace chancela::timestamp {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Reply = std::expected<Bytes, std::string>;

constexpr std::size_t reply_limit = 1024 * 1024;

// The authority as its URL names it.
struct Authority {
    bool tls = false;
    std::string host;       // the name or address to connect to; an IPv6 address unbracketed
    bool address = false;   // `host` is an IP address: no SNI, the certificate names the address
    std::uint16_t port = 0; // 80 or 443 when the URL names none
    std::string where;      // "host:port" for the texts, an IPv6 address in brackets
    std::string host_field; // the Host header: the URL's host and port as written there
    std::string target;     // the path and query
};

std::expected<Authority, std::string> read_server(const urls::url_view& server) {
    // The texts show the URL without its credentials, if it has any.
    urls::url shown(server);
    shown.remove_userinfo();
    const std::string url(shown.buffer());
    Authority to;
    switch (server.scheme_id()) {
    case urls::scheme::http:
        to.port = 80;
        break;
    case urls::scheme::https:
        to.tls = true;
        to.port = 443;
        break;
    default:
        return messages::failure(messages::bad_url, url, messages::url_scheme);
    }
    // Credentials in the URL would be sent nowhere: refused rather than dropped unsaid.
    if (server.has_userinfo()) {
        return messages::failure(messages::bad_url, url, messages::url_user);
    }
    const urls::host_type kind = server.host_type();
    if (!server.has_authority() || server.encoded_host().empty() ||
        kind == urls::host_type::ipvfuture) {
        return messages::failure(messages::bad_url, url, messages::url_host);
    }
    if (server.has_port()) {
        to.port = server.port_number();
        if (to.port == 0) {
            return messages::failure(messages::bad_url, url, messages::url_port);
        }
    }
    to.host = server.host_address();
    to.address = kind == urls::host_type::ipv4 || kind == urls::host_type::ipv6;
    to.where = std::string(server.encoded_host()) + ':' + std::to_string(to.port);
    to.host_field = server.encoded_host_and_port();
    to.target = server.encoded_path().empty() ? "/" : std::string(server.encoded_path());
    if (server.has_query()) {
        to.target += '?';
        to.target += server.encoded_query();
    }
    return to;
}

// "15 s" or, for a time that is no whole number of seconds, "300 ms".
std::string duration_text(std::chrono::milliseconds timeout) {
    const auto count = timeout.count();
    return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

asio::awaitable<std::expected<void, std::string>>
connect(tcp::socket& socket, const Authority& to, const std::vector<tcp::endpoint>& endpoints) {
    error_code ec;
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return messages::failure(messages::no_connection, to.where, ec.message());
    }
    co_return std::expected<void, std::string>();
}

// Sends the query over a connected stream and reads the reply's body.
template <typename Stream>
asio::awaitable<Reply> post(Stream& stream, const Authority& to, const Bytes& query) {
    bhttp::request<bhttp::vector_body<std::uint8_t>> request{bhttp::verb::post, to.target, 11};
    request.set(bhttp::field::host, to.host_field);
    request.set(bhttp::field::content_type, "application/timestamp-query");
    request.set(bhttp::field::accept, "application/timestamp-reply");
    request.set(bhttp::field::connection, "close");
    request.body() = query;
    request.prepare_payload();
    error_code ec;
    // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): a false report inside Asio's frame
    co_await bhttp::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return messages::failure(messages::exchange_failed, to.where, ec.message());
    }
    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::vector_body<std::uint8_t>> parser;
    parser.body_limit(reply_limit);
    co_await bhttp::async_read(stream, buffer, parser,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::body_limit) {
        co_return messages::failure(messages::too_large);
    }
    if (ec) {
        co_return messages::failure(messages::exchange_failed, to.where, ec.message());
    }
    if (parser.get().result_int() != 200) {
        co_return messages::failure(messages::http_status, parser.get().result_int());
    }
    // The connection is closed without more: the reply is whole, and a TLS close_notify would
    // only wait on the server.
    co_return std::move(parser.get().body());
}

asio::awaitable<Reply> post_plain(const Authority& to, std::vector<tcp::endpoint> endpoints,
                                  const Bytes& query) {
    tcp::socket socket(co_await asio::this_coro::executor);
    if (auto connected = co_await connect(socket, to, endpoints); !connected) {
        co_return std::unexpected(std::move(connected).error());
    }
    co_return co_await post(socket, to, query);
}

// SNI and the name the certificate must carry; for an IP address, no SNI (RFC 6066 has none for
// addresses) and the address in the certificate's subjectAltName.
bool expect_name(SSL* ssl, const Authority& to) {
    if (to.address) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), to.host.c_str()) == 1;
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, to.host.c_str()) == 1 &&
           SSL_set1_host(ssl, to.host.c_str()) == 1;
}

asio::awaitable<Reply> post_tls(asio::ssl::context& tls, const Authority& to,
                                std::vector<tcp::endpoint> endpoints, const Bytes& query) {
    asio::ssl::stream<tcp::socket> stream(co_await asio::this_coro::executor, tls);
    if (auto connected = co_await connect(stream.next_layer(), to, endpoints); !connected) {
        co_return std::unexpected(std::move(connected).error());
    }
    SSL* ssl = stream.native_handle();
    {
        const openssl::DiscardErrors discard_errors;
        if (!expect_name(ssl, to)) {
            co_return messages::failure(messages::no_tls, to.host);
        }
    }
    error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        const openssl::DiscardErrors discard_errors;
        const long verdict = SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK) {
            co_return messages::failure(messages::untrusted,
                                        X509_verify_cert_error_string(verdict));
        }
        co_return messages::failure(messages::tls_failed, to.where, ec.message());
    }
    co_return co_await post(stream, to, query);
}

// A client context that verifies the server against the system's roots, TLS 1.2 at least.
std::expected<asio::ssl::context, std::string> tls_context() {
    const openssl::DiscardErrors discard_errors;
    try {
        asio::ssl::context tls(asio::ssl::context::tls_client);
        tls.set_verify_mode(asio::ssl::verify_peer);
        if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1) {
            return messages::failure(messages::no_tls, "TLS 1.2");
        }
        if (auto trusted = trust_system_roots(tls.native_handle()); !trusted) {
            return std::unexpected(std::move(trusted).error());
        }
        return tls;
    } catch (const boost::system::system_error& error) {
        return messages::failure(messages::no_tls, error.code().message());
    }
}

// Looks the authority up, then runs the exchange on an event loop of its own, both until
// `deadline`: what is still pending then is cancelled with the loop, and a lookup still running
// is left to end on its own thread. Nothing here waits past the deadline.
Reply exchange(const Authority& to, const Bytes& query, asio::ssl::context* tls,
               std::chrono::steady_clock::time_point deadline, const std::string& late) {
    auto endpoints = look_up(to.host, to.port, deadline, late);
    if (!endpoints) {
        return std::unexpected(std::move(endpoints).error());
    }
    std::optional<Reply> reply;
    asio::io_context loop(1);
    asio::co_spawn(loop,
                   tls != nullptr ? post_tls(*tls, to, std::move(*endpoints), query)
                                  : post_plain(to, std::move(*endpoints), query),
                   [&reply](const std::exception_ptr& thrown, Reply result) {
                       if (!thrown) {
                           reply = std::move(result);
                           return;
                       }
                       try {
                           std::rethrow_exception(thrown);
                       } catch (const std::exception& error) {
                           reply = messages::failure(messages::unforeseen, error.what());
                       } catch (...) {
                           reply = messages::failure(messages::unforeseen, "exceção desconhecida");
                       }
                   });
    loop.run_until(deadline);
    if (!reply) {
        return std::unexpected(late);
    }
    return std::move(*reply);
}

} // namespace

std::expected<std::vector<std::uint8_t>, std::string>
request_token(const urls::url_view& server, std::span<const std::uint8_t, 32> imprint,
              std::span<const std::vector<std::uint8_t>> roots, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto to = read_server(server);
    if (!to) {
        return std::unexpected(std::move(to).error());
    }
    auto query = make_query(imprint);
    if (!query) {
        return std::unexpected(std::move(query).error());
    }
    std::optional<asio::ssl::context> tls;
    if (to->tls) {
        auto made = tls_context();
        if (!made) {
            return std::unexpected(std::move(made).error());
        }
        tls.emplace(std::move(*made));
    }
    const std::string late =
        messages::failure(messages::no_answer, server.buffer(), duration_text(timeout)).error();
    const Reply reply = exchange(*to, query->der, tls ? &*tls : nullptr, deadline, late);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return token_in_reply(*reply, *query, roots);
}

} // namespace chancela::timestamp
