// PDF signing next to its floor, with a SoftHSM key. Run by sign_pdf_vs_mutool.sh, which makes the
// token and the input files and starts the service; alone it needs:
//   CHANCELA_BENCH_PDF_DIR  folder with small.pdf, medium.pdf and large.pdf
//   CHANCELA_BENCH_SERIAL   serial of the token's certificate
//   SOFTHSM2_CONF, CHANCELA_PIN_TOKEN  the token and its PIN
//   a service on 127.0.0.1:60320 for the HTTP benchmarks
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <openssl/evp.h>

#include "assinatura/pdf/document.hpp"
#include "assinatura/pdf/incremental_update.hpp"
#include "assinatura/pdf/signature_objects.hpp"
#include "assinatura/pdf/token_backend.hpp"
#include "assinatura/token/token.hpp"
#include "comum/allocator.hpp"
#include "comum/base64.hpp"
#include "http/message.hpp"

namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) {
        throw std::runtime_error(std::string(name) + " is not set");
    }
    return value;
}

// The input files, by the benchmarks' range argument.
constexpr std::array<const char*, 3> sizes = {"small", "medium", "large"};

// The Base64 text of the file of range `state.range(0)`.
const std::string& posted(const benchmark::State& state) {
    static const std::array<std::string, sizes.size()> texts = [] {
        std::array<std::string, sizes.size()> out;
        const auto dir = std::filesystem::path(env("CHANCELA_BENCH_PDF_DIR"));
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            std::ifstream in(dir / (std::string(sizes[i]) + ".pdf"), std::ios::binary);
            out[i] = chancela::base64::encode(
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        }
        return out;
    }();
    return texts[static_cast<std::size_t>(state.range(0))];
}

void label(benchmark::State& state) {
    state.SetLabel(sizes[static_cast<std::size_t>(state.range(0))]);
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(posted(state).size() / 4 * 3));
}

// What no signer of this file can skip: Base64 in and out, SHA-256 of the file, and the token
// work in the order every request makes it: the discovery probe over the service's module list
// (each module before the one with a token is loaded, initialised, asked for its slots,
// finalised and unloaded too: on a machine with OpenSC, that one first), then a context of its
// own (load, initialise), the certificate and key lookup with its login, one signature, and the
// release of both.
void Floor(benchmark::State& state) {
    const std::string serial = env("CHANCELA_BENCH_SERIAL");
    const auto modules = chancela::token::service_pkcs11_modules();
    for (auto _ : state) {
        auto bytes = chancela::base64::decode(posted(state));
        std::array<std::uint8_t, 32> digest{};
        EVP_Digest(bytes->data(), bytes->size(), digest.data(), nullptr, EVP_sha256(), nullptr);
        const auto module_path = chancela::token::detectar_biblioteca_pkcs11(modules);
        const auto pin = chancela::token::copy_pin_token();
        if (!module_path || !pin) {
            state.SkipWithError("no token module or PIN");
            break;
        }
        auto module = chancela::token::inicializar_pkcs11(*module_path);
        auto match = chancela::token::buscar_certificado_e_chave(*module, *pin, serial);
        if (!match) {
            state.SkipWithError(match.error().c_str());
            break;
        }
        auto signature =
            chancela::token::sign_digest_with_token(match->session, match->key, digest);
        benchmark::DoNotOptimize(signature);
        benchmark::DoNotOptimize(chancela::base64::encode(*bytes));
    }
    label(state);
}

// The sign_pdf back end as the service runs it (module discovery over the platform list),
// signing in `options`' form.
void sign_on_server_side(benchmark::State& state, const chancela::pdf::SigningOptions& options) {
    const std::string serial = env("CHANCELA_BENCH_SERIAL");
    const auto modules = chancela::token::service_pkcs11_modules();
    chancela::TokenPdfBackend backend({modules.begin(), modules.end()});
    for (auto _ : state) {
        auto signed_pdf = backend(serial, posted(state), options);
        if (!signed_pdf.result) {
            state.SkipWithError(signed_pdf.result.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(signed_pdf);
    }
    label(state);
}

// The default form.
void ServerSide(benchmark::State& state) {
    sign_on_server_side(state, {});
}

// A signature profile: PAdES-B-B (second argument 0) or AD-RB (1), whose signed attributes the
// token signs.
void ServerSideProfile(benchmark::State& state) {
    static constexpr chancela::SignatureProfile profiles[] = {chancela::SignatureProfile::pades_b_b,
                                                              chancela::SignatureProfile::ad_rb};
    sign_on_server_side(state, {profiles[state.range(1)]});
}

// The PDF work alone: Base64 decoding, qpdf reading what the update touches, writing the update.
void PrepareUpdate(benchmark::State& state) {
    for (auto _ : state) {
        auto document = chancela::pdf::load_pdf_for_signing(posted(state));
        (void)chancela::pdf::add_signature_objects(*document);
        benchmark::DoNotOptimize(chancela::pdf::write_incremental_update(*document));
    }
    label(state);
}

void Base64Decode(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(chancela::base64::decode(posted(state)));
    }
    label(state);
}

std::string sign_pdf_body(const benchmark::State& state) {
    return R"({"serial":")" + env("CHANCELA_BENCH_SERIAL") + R"(","frase":")" + posted(state) +
           R"("})";
}

// POST /sign_pdf on a fresh connection, as a page's fetch does; the reply, or nothing (with the
// benchmark stopped) when it is not 200. The client's own work is kept small: the request's body
// is sent from a text built before, and the reply's body is read as the service reads a request's.
std::optional<std::string> post_sign_pdf(benchmark::State& state, boost::asio::io_context& io,
                                         const tcp::endpoint& endpoint, const std::string& body) {
    boost::beast::tcp_stream stream(io);
    stream.connect(endpoint);
    http::request<http::span_body<const char>> request{http::verb::post, "/sign_pdf", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.body() = {body.data(), body.size()};
    request.prepare_payload();
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    buffer.reserve(64 * 1024); // reads of 64 KiB, not of the few KiB a head needs
    http::response_parser<chancela::http::AppendingStringBody> parser;
    parser.body_limit(16 * 1024 * 1024);
    http::read(stream, buffer, parser);
    if (parser.get().result() != http::status::ok) {
        state.SkipWithError(parser.get().body().c_str());
        return std::nullopt;
    }
    return std::move(parser.get().body());
}

const tcp::endpoint service_endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), 60320};

// The service's route, as a page calls it.
void Http(benchmark::State& state) {
    const std::string body = sign_pdf_body(state);
    boost::asio::io_context io;
    for (auto _ : state) {
        auto reply = post_sign_pdf(state, io, service_endpoint, body);
        if (!reply) {
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    label(state);
}

// What the exchange alone costs on this machine: a server in this process reads each request as
// the service does (a Beast parser into an appending string) and answers at once with the reply
// the service gave for that file, over the same loopback. "Http - HttpExchange" is the service's
// own cost around its back end.
class ExchangeServer {
public:
    ExchangeServer() : acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ExchangeServer() {
        stopping_ = true;
        // Wakes the accept with a last connection.
        boost::asio::io_context io;
        tcp::socket(io).connect(endpoint());
        thread_.join();
    }
    ExchangeServer(const ExchangeServer&) = delete;
    ExchangeServer& operator=(const ExchangeServer&) = delete;

    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    // The reply to requests of this length.
    void answer(std::size_t request_size, std::string reply) {
        const std::lock_guard lock(mutex_);
        replies_[request_size] = std::move(reply);
    }

private:
    void serve() {
        while (!stopping_) {
            tcp::socket socket = acceptor_.accept();
            boost::system::error_code ec;
            boost::beast::flat_buffer buffer;
            buffer.reserve(64 * 1024);
            http::request_parser<chancela::http::AppendingStringBody> parser;
            parser.body_limit(16 * 1024 * 1024);
            http::read(socket, buffer, parser, ec);
            if (ec) {
                continue;
            }
            http::response<http::span_body<const char>> res{http::status::ok, 11};
            res.set(http::field::content_type, "application/json");
            const std::string* reply = nullptr;
            {
                const std::lock_guard lock(mutex_);
                const auto found = replies_.find(parser.get().body().size());
                reply = found == replies_.end() ? nullptr : &found->second;
            }
            if (reply == nullptr) {
                res.result(http::status::not_found);
            } else {
                res.body() = {reply->data(), reply->size()};
            }
            res.keep_alive(false);
            res.prepare_payload();
            http::write(socket, res, ec);
            socket.shutdown(tcp::socket::shutdown_send, ec);
        }
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::map<std::size_t, std::string> replies_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

void HttpExchange(benchmark::State& state) {
    static ExchangeServer server;
    const std::string body = sign_pdf_body(state);
    boost::asio::io_context io;
    auto reply = post_sign_pdf(state, io, service_endpoint, body);
    if (!reply) {
        return;
    }
    server.answer(body.size(), std::move(*reply));
    for (auto _ : state) {
        reply = post_sign_pdf(state, io, server.endpoint(), body);
        if (!reply) {
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    label(state);
}

} // namespace

BENCHMARK(Floor)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ServerSide)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ServerSideProfile)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(PrepareUpdate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Base64Decode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Http)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HttpExchange)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
// The back end runs with the service's allocator settings.
int main(int argc, char** argv) {
    chancela::reuse_large_buffers();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
