// The request path as a client sees it: the input is what a client sends on one connection to
// the service's server (one worker, the service's application and routes, back ends that answer
// at once), after which the client half-closes and reads every byte the server writes back until
// the server closes. The input may hold several requests, with bodies in any Content-Encoding.
//  - the bytes written back are a sequence of whole HTTP/1.x responses and nothing else;
//  - each has a status from 100 to 599; an interim one is a 100 Continue, sent only to a request
//    that asked for it; a final one says its length with Content-Length (no chunks), and after
//    one that closes the connection nothing follows;
//  - there are no more final replies than requests the input begins (as Beast's request parser
//    splits it), and at least one once the input holds a whole request head;
//  - a reply that keeps the connection answers a request the input holds whole, and a reply
//    that allows an origin names the Origin of the request in its place in the sequence;
//  - a reply to HEAD has no body; a JSON reply is JSON; a plain text reply is UTF-8.
//
// The server runs for the whole process on an ephemeral loopback port; each run is one
// connection.

#include <poll.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>

#include <openssl/crypto.h>

#include "check.hpp"
#include "comum/base64.hpp"
#include "http/handlers.hpp"
#include "main/application.hpp"
#include "main/server.hpp"
#include "text.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using chancela::fuzz::printable;

// Back ends that answer from the request alone, at once: serial "falha" throws, "erro" returns
// an error text, anything else is echoed as (serial, frase); a PDF is echoed as its Base64
// text, and one that does not decode gets the decoder's text.
chancela::http::Backends instant_backends() {
    const auto sign = [](std::string serial, std::string frase) -> chancela::StoreSignature {
        if (serial == "falha") {
            throw std::runtime_error("back end failed");
        }
        if (serial == "erro") {
            return std::unexpected("Certificado com serial " + serial + " não encontrado");
        }
        return chancela::StoreSigned{std::move(serial), std::move(frase), {}};
    };
    chancela::http::Backends backends;
    backends.listar_certificados = [] {
        return chancela::CertificateList(std::vector<chancela::CertificadoBruto>{
            {"NOME DE TESTE:12345678909", "AAAA", "1A2B", "01/01/2030"},
            {"sem documento", "AAAA", "00", "Data inválida"},
        });
    };
    backends.assinar_frase = sign;
    backends.assinar_dados = sign;
    backends.assinar_pdf =
        [sign](chancela::http::PdfToSign request) -> chancela::http::Backends::Pdf {
        std::string text = request.document ? chancela::base64::encode(request.document->bytes)
                                            : request.document.error();
        auto signed_pdf = sign(std::move(request.serial), std::move(text));
        if (!signed_pdf) {
            return {std::unexpected(signed_pdf.error())};
        }
        if (!request.document) {
            return {std::unexpected(request.document.error())};
        }
        return {chancela::http::SignedPdf{std::move(signed_pdf->certificado)}};
    };
    return backends;
}

// The server on its own thread for the life of the process.
class Service {
public:
    Service() : server_(control_, settings(), chancela::make_application(instant_backends())) {
        // OpenSSL sets itself up on the thread that first uses it and keeps that thread's error
        // state: here, not on a pool thread that is still running when the process ends.
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        const auto bound = server_.bind();
        FUZZ_CHECK(bound.has_value(), "bind: " + (bound ? std::string() : bound.error().message()));
        port_ = server_.local_endpoint().port();
        server_.start([] {});
        thread_ = std::thread([this] { control_.run(); });
    }
    ~Service() {
        server_.handle().stop(false);
        thread_.join();
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    std::uint16_t port() const { return port_; }

private:
    static chancela::ServerSettings settings() {
        chancela::ServerSettings s;
        s.address = {asio::ip::make_address_v4("127.0.0.1"), 0};
        s.workers = 1;
        return s;
    }

    asio::io_context control_{1};
    chancela::Server server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

Service& service() {
    static Service instance;
    return instance;
}

struct Exchange {
    std::string received;
    bool reset = false; // the connection ended with an error rather than the server's close
};

// One connection: sends `input` (while reading), half-closes, reads until the server closes.
Exchange exchange(std::string_view input, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0, "socket: " + std::to_string(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = 0;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    FUZZ_CHECK(rc == 0, "connect: " + std::to_string(errno));
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    Exchange result;
    std::size_t sent = 0;
    bool sending = true;
    if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
    }
    char buffer[16384];
    for (;;) {
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, -1) < 0) {
            FUZZ_CHECK(errno == EINTR, "poll: " + std::to_string(errno));
            continue;
        }
        if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n =
                ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                sent = input.size(); // the server no longer reads: what it wrote is still to come
            }
            if (sent == input.size()) {
                ::shutdown(fd, SHUT_WR);
                sending = false;
            }
        }
        if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                result.received.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                result.reset = true;
                break;
            }
        }
    }
    // Closed with a reset, so that neither end keeps the connection in TIME_WAIT.
    const linger reset_on_close{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
    ::close(fd);
    return result;
}

// A request the input begins, as Beast's parser with the server's limits splits the input.
struct Request {
    bool head_done = false;
    bool done = false;
    bool head_method = false;
    bool expects_continue = false;
    std::optional<std::string> origin; // the first Origin line's value
};

std::vector<Request> split_requests(std::string_view input) {
    std::vector<Request> requests;
    while (!input.empty()) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(32 * 1024);
        parser.body_limit(boost::none);
        parser.eager(true);
        error_code ec;
        while (!input.empty() && !parser.is_done()) {
            const std::size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
            input.remove_prefix(used);
            if (ec || used == 0) {
                break;
            }
        }
        Request request;
        request.head_done = parser.is_header_done();
        request.done = parser.is_done();
        if (request.head_done) {
            const auto& head = parser.get();
            request.head_method = head.method() == bhttp::verb::head;
            const auto expect = head.find(bhttp::field::expect);
            request.expects_continue =
                expect != head.end() && beast::iequals(expect->value(), "100-continue");
            if (const auto origin = head.find(bhttp::field::origin); origin != head.end()) {
                request.origin = std::string(origin->value());
            }
        }
        requests.push_back(request);
        if (!request.done) {
            break; // the server reads no further than a request it could not finish
        }
    }
    return requests;
}

bool media_type_is(std::string_view value, std::string_view type) {
    const std::string_view essence = value.substr(0, value.find(';'));
    return beast::iequals(essence, type);
}

void check_replies(std::string_view input, const Exchange& exchanged) {
    const std::vector<Request> requests = split_requests(input);
    std::string_view rest = exchanged.received;
    const std::string shown = " (input \"" + printable(input, 300) + "\", replies \"" +
                              printable(exchanged.received, 600) + "\")";

    std::size_t finals = 0;
    bool closed = false;
    while (!rest.empty()) {
        FUZZ_CHECK(!closed, "bytes after a reply that closes the connection" + shown);
        bhttp::response_parser<bhttp::string_body> parser;
        parser.header_limit(1024 * 1024);
        parser.body_limit(boost::none);
        parser.eager(true);
        error_code ec;
        while (!rest.empty() && !parser.is_done()) {
            const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
            rest.remove_prefix(used);
            if (ec || used == 0) {
                break;
            }
        }
        if (!parser.is_done() && rest.empty() && (!ec || ec == bhttp::error::need_more)) {
            ec = {};
            parser.put_eof(ec);
        }
        if (!parser.is_done() && exchanged.reset) {
            return; // cut by the reset: nothing more to judge
        }
        FUZZ_CHECK(!ec && parser.is_done(), "a reply that does not parse (" + ec.message() +
                                                ") at \"" + printable(rest, 200) + "\"" + shown);
        const auto& reply = parser.get();
        const unsigned status = reply.result_int();
        FUZZ_CHECK(status >= 100 && status <= 599, "status " + std::to_string(status) + shown);
        FUZZ_CHECK(reply.version() == 10 || reply.version() == 11,
                   "reply version " + std::to_string(reply.version()) + shown);
        if (status < 200) {
            FUZZ_CHECK(status == 100, "interim status " + std::to_string(status) + shown);
            FUZZ_CHECK(finals < requests.size() && requests[finals].expects_continue,
                       "100 Continue to a request that did not ask for it" + shown);
            FUZZ_CHECK(!rest.empty() || exchanged.reset, "no reply after 100 Continue" + shown);
            continue;
        }
        FUZZ_CHECK(finals < requests.size(), std::to_string(finals + 1) + " replies to " +
                                                 std::to_string(requests.size()) + " requests" +
                                                 shown);
        const Request& request = requests[finals];
        ++finals;
        FUZZ_CHECK(reply.count(bhttp::field::transfer_encoding) == 0,
                   "a reply with Transfer-Encoding" + shown);
        FUZZ_CHECK(reply.count(bhttp::field::content_length) == 1 || status == 204 || status == 304,
                   "a reply without one Content-Length" + shown);
        if (request.head_method) {
            FUZZ_CHECK(reply.body().empty(), "a reply to HEAD with a body" + shown);
        }
        const auto type = reply.find(bhttp::field::content_type);
        if (type != reply.end() && media_type_is(type->value(), "application/json")) {
            error_code json_ec;
            (void)boost::json::parse(reply.body(), json_ec);
            FUZZ_CHECK(!json_ec, "a JSON reply that is not JSON: \"" +
                                     printable(reply.body(), 300) + "\"" + shown);
        } else if (type != reply.end() && media_type_is(type->value(), "text/plain")) {
            FUZZ_CHECK(chancela::fuzz::valid_utf8(reply.body()),
                       "a text reply that is not UTF-8: \"" + printable(reply.body(), 300) + "\"" +
                           shown);
        }
        // The cross-origin answer names the origin of the request it answers: a reply that
        // belongs to another request of the connection would show here.
        if (const auto allowed = reply.find(bhttp::field::access_control_allow_origin);
            allowed != reply.end()) {
            FUZZ_CHECK(request.origin && allowed->value() == *request.origin,
                       "reply " + std::to_string(finals) + " allows origin \"" +
                           printable(allowed->value()) + "\", its request has " +
                           (request.origin ? "\"" + printable(*request.origin) + "\"" : "none") +
                           shown);
        }
        closed = !reply.keep_alive();
        // Keeping the connection is only right once the whole request was read: the bytes that
        // follow must begin the next request.
        FUZZ_CHECK(closed || request.done,
                   "connection kept after a request that the input does not finish" + shown);
    }
    if (!requests.empty() && requests.front().head_done && !exchanged.reset) {
        FUZZ_CHECK(finals >= 1, "no reply to a whole request head" + shown);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Exchange exchanged = exchange(input, service().port());
    check_replies(input, exchanged);
    return 0;
}
