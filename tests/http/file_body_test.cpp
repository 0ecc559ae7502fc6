#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/evp.h>
#include <thread>

#include "comum/digest.hpp"
#include "http/body_reader.hpp"
#include "http/content_decoding.hpp"
#include "support/compression.hpp"
#include "support/temp_dir.hpp"

namespace chancela::test {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Kind = http::DecodeFault::Kind;

constexpr std::uint64_t mib = 1024 * 1024;

// Text that compresses, but not to nothing: words drawn from a small set.
std::string sample(std::size_t size) {
    static const char* const words[] = {"obj ",    "endobj\n",     "<< /Type /Page >>\n",
                                        "stream ", "0 0 612 792 ", "/Font ",
                                        "BT ET\n", "xref\n"};
    std::string out;
    std::uint32_t state = 12345;
    while (out.size() < size) {
        state = state * 1103515245U + 12345U;
        out += words[(state >> 16) % 8];
    }
    out.resize(size);
    return out;
}

std::string zlib_deflate(const std::string& in) {
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()), 9);
    out.resize(size);
    return out;
}

// What a decoder handed on: the bytes and the largest piece.
struct Collected {
    std::string bytes;
    std::size_t largest = 0;
    std::size_t pieces = 0;
    http::DecodedSink sink() {
        return [this](std::span<const char> piece) -> std::expected<void, std::string> {
            bytes.append(piece.data(), piece.size());
            largest = std::max(largest, piece.size());
            ++pieces;
            return {};
        };
    }
};

// Pushes `coded` in pieces of `piece` bytes, then finishes.
std::expected<void, http::DecodeFault> decode_in_pieces(http::ContentDecoder& decoder,
                                                        std::string_view coded, std::size_t piece,
                                                        const http::DecodedSink& sink) {
    for (std::size_t at = 0; at < coded.size(); at += piece) {
        const std::string_view next = coded.substr(at, piece);
        if (auto pushed = decoder.push(next, sink); !pushed) {
            return pushed;
        }
    }
    return decoder.finish(sink);
}

TEST(ContentDecoder, DecodesEachCodingPieceByPieceInBoundedPieces) {
    const std::string body = sample(700'000);
    struct Case {
        std::string name;
        std::string encoding;
        std::string coded;
    };
    const std::vector<Case> cases = {
        {"gzip", "gzip", gzip(body)},
        {"deflate", "deflate", zlib_deflate(body)},
        {"br", "br", brotli(body)},
        {"zstd", "zstd", zstd(body)},
        {"gzip, then br, then zstd", "gzip, br, zstd", zstd(brotli(gzip(body)))},
        {"gzip members end to end", "gzip", gzip(body.substr(0, 1000)) + gzip(body.substr(1000))},
        {"zstd frames end to end", "zstd", zstd(body.substr(0, 1000)) + zstd(body.substr(1000))},
        {"identity and unknown codings", "identity, compress", body},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{300'000}}) {
            if (piece == 1 && c.coded.size() > 100'000) {
                continue; // a byte at a time is slow for the bodies that barely compress
            }
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
            auto decoder = http::ContentDecoder::make(c.encoding, body.size());
            ASSERT_TRUE(decoder.has_value());
            Collected out;
            const auto decoded = decode_in_pieces(*decoder, c.coded, piece, out.sink());
            ASSERT_TRUE(decoded.has_value()) << decoded.error().description;
            EXPECT_TRUE(out.bytes == body);
            EXPECT_EQ(decoder->decoded_size(), body.size());
            EXPECT_LE(out.largest, http::ContentDecoder::piece_size);
        }
    }
}

TEST(ContentDecoder, RefusesGrowthPastTheLimitDamageAndASinkThatFails) {
    const std::string body = sample(200'000);
    // A small body that decodes to 16 MiB of zeros.
    const std::string zeros(16 * mib, '\0');
    const std::string gzip_bomb = gzip(zeros);
    const std::string zstd_bomb = zstd(zeros);
    ASSERT_LT(gzip_bomb.size(), 64 * 1024u);
    struct Case {
        std::string name;
        std::string encoding;
        std::string coded;
        std::uint64_t limit;
        Kind kind;
        std::string text; // the description's beginning
    };
    const std::vector<Case> cases = {
        {"gzip bomb", "gzip", gzip_bomb, mib, Kind::too_large, ""},
        {"zstd bomb", "zstd", zstd_bomb, mib, Kind::too_large, ""},
        {"gzip bomb inside br: the inner step counts too", "gzip, br", brotli(gzip_bomb), mib,
         Kind::too_large, ""},
        {"one byte past the limit", "br", brotli(body), body.size() - 1, Kind::too_large, ""},
        {"identity past the limit", "", body, body.size() - 1, Kind::too_large, ""},
        {"not gzip", "gzip", "not gzip at all", mib, Kind::corrupt, "gzip stream is corrupt: "},
        {"gzip cut short", "gzip", gzip(body).substr(0, 500), mib, Kind::corrupt,
         "gzip stream ends too early"},
        {"br cut short", "br", brotli(body).substr(0, 500), mib, Kind::corrupt,
         "br stream ends too early"},
        {"zstd cut short", "zstd", zstd(body).substr(0, 500), mib, Kind::corrupt,
         "zstd stream ends too early"},
        {"empty gzip body", "gzip", "", mib, Kind::corrupt, "gzip stream ends too early"},
        {"bytes after the deflate stream", "deflate", zlib_deflate(body) + "x", mib, Kind::corrupt,
         "deflate stream is followed by other data"},
        {"bytes after the br stream", "br", brotli(body) + "x", mib, Kind::corrupt,
         "br stream is followed by other data"},
        {"more codings than a stream undoes", "gzip, gzip, gzip, gzip, gzip", body, mib,
         Kind::corrupt, "more than 4 content codings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = http::ContentDecoder::make(c.encoding, c.limit);
        std::expected<void, http::DecodeFault> decoded;
        Collected out;
        if (decoder) {
            decoded = decode_in_pieces(*decoder, c.coded, 10'000, out.sink());
        } else {
            decoded = std::unexpected(decoder.error());
        }
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind, c.kind) << decoded.error().description;
        EXPECT_TRUE(decoded.error().description.starts_with(c.text)) << decoded.error().description;
        EXPECT_LE(out.bytes.size(), c.limit);
        EXPECT_LE(out.largest, http::ContentDecoder::piece_size);
    }

    auto decoder = http::ContentDecoder::make("gzip", mib);
    ASSERT_TRUE(decoder.has_value());
    const auto refused = decoder->push(gzip(body), [](std::span<const char>) {
        return std::expected<void, std::string>(std::unexpected("disco cheio"));
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::sink);
    EXPECT_EQ(refused.error().description, "disco cheio");
}

// A body as a transport would hand it on: in pieces of a given size, refused past the limit,
// and broken off where the caller goes away.
class PiecesSource : public http::BodySource {
public:
    PiecesSource(std::string raw, std::size_t piece, std::optional<std::size_t> gone_at = {})
        : raw_(std::move(raw)), piece_(piece), gone_at_(gone_at) {}

    asio::awaitable<std::expected<std::string, http::BodyReadFault>>
    read(std::size_t /*limit*/) override {
        co_return raw_;
    }

    asio::awaitable<std::expected<std::uint64_t, http::BodyReadFault>>
    stream(std::uint64_t limit, const http::BodySink& sink) override {
        using Fault = http::BodyReadFault;
        streamed = true;
        std::uint64_t handed = 0;
        for (std::size_t at = 0; at < raw_.size(); at += piece_) {
            if (gone_at_ && at >= *gone_at_) {
                co_return std::unexpected(
                    Fault{Fault::Kind::transport, http::Status::bad_request, "end of stream"});
            }
            const std::string_view piece = std::string_view(raw_).substr(at, piece_);
            if (handed + piece.size() > limit) {
                co_return std::unexpected(
                    Fault{Fault::Kind::too_large, http::Status::payload_too_large, {}});
            }
            if (auto taken = sink(piece); !taken) {
                co_return std::unexpected(
                    Fault{Fault::Kind::stopped, http::Status::bad_request, taken.error()});
            }
            handed += piece.size();
        }
        co_return handed;
    }

    bool streamed = false;

private:
    std::string raw_;
    std::size_t piece_;
    std::optional<std::size_t> gone_at_;
};

template <typename T> T run(asio::awaitable<T> task) {
    asio::io_context ioc;
    std::optional<T> result;
    asio::co_spawn(ioc, std::move(task), [&](const std::exception_ptr& failed, T value) {
        if (failed) {
            std::rethrow_exception(failed);
        }
        result.emplace(std::move(value));
    });
    ioc.run();
    return std::move(*result);
}

std::string file_bytes(const sistema::ScratchFile& file) {
    std::string out(static_cast<std::size_t>(file.size()), '\0');
    std::size_t at = 0;
    while (at < out.size()) {
        const auto got = file.read_at(at, out.data() + at, out.size() - at);
        if (!got || *got == 0) {
            break;
        }
        at += *got;
    }
    out.resize(at);
    return out;
}

http::RequestHead pdf_head(const std::string& encoding, std::optional<std::uint64_t> length) {
    http::RequestHead head;
    head.method(bhttp::verb::post);
    head.target("/sign_pdf");
    head.set(bhttp::field::content_type, "application/pdf");
    if (!encoding.empty()) {
        head.set(bhttp::field::content_encoding, encoding);
    }
    if (length) {
        head.set(bhttp::field::content_length, std::to_string(*length));
    }
    return head;
}

class FileBody : public ::testing::Test {
protected:
    TempDir folder;
    sistema::ScratchFile file = *sistema::ScratchFile::make(folder.path());
};

TEST_F(FileBody, LandsWholeInTheScratchFileWithItsSizeAndDigest) {
    const std::string body = sample(5 * mib + 123);
    struct Case {
        std::string name;
        std::string encoding;
        std::string raw;
        bool declared;
    };
    const std::vector<Case> cases = {
        {"identity with its length", "", body, true},
        {"identity in chunks", "", body, false},
        {"gzip", "gzip", gzip(body), true},
        {"zstd, then br", "zstd, br", brotli(zstd(body)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir own;
        auto into = sistema::ScratchFile::make(own.path());
        ASSERT_TRUE(into.has_value());
        PiecesSource source(c.raw, 65'536);
        const auto head =
            pdf_head(c.encoding, c.declared ? std::optional(c.raw.size()) : std::nullopt);
        auto received = run(http::read_file_body(head, source, 6 * mib, *into));
        ASSERT_TRUE(received.has_value()) << received.error().text;
        EXPECT_EQ(received->size, body.size());
        EXPECT_EQ(into->size(), body.size());
        EXPECT_TRUE(file_bytes(*into) == body);
        EXPECT_EQ(received->sha256, sha256(body));
        // The context goes on from the body: finishing it gives the same digest.
        ASSERT_TRUE(received->digest);
        Sha256 finished{};
        ASSERT_EQ(EVP_DigestFinal_ex(received->digest.get(), finished.data(), nullptr), 1);
        EXPECT_EQ(finished, sha256(body));
    }
}

TEST_F(FileBody, RefusesWhatIsTooLargeDamagedOrBrokenOff) {
    const std::string body = sample(3 * mib);
    const std::string too_big =
        "Arquivo muito grande: o limite para o PDF enviado como corpo é de 2 MB "
        "(\"limite_pdf_mb\" em config.json).";
    const std::string payload = "Error that occur during reading payload: ";
    using Form = http::RequestFault::Form;
    struct Case {
        std::string name;
        http::RequestHead head;
        PiecesSource source;
        http::Status status;
        std::string text; // or its beginning
        Form form;
        bool read_any; // whether the body was read at all
    };
    std::vector<Case> cases;
    cases.push_back({"declared length over the limit", pdf_head("", 2 * mib + 1),
                     PiecesSource(body, 65'536), http::Status::payload_too_large, too_big,
                     Form::route_error, false});
    cases.push_back({"streamed past the limit", pdf_head("", std::nullopt),
                     PiecesSource(body, 65'536), http::Status::payload_too_large, too_big,
                     Form::route_error, true});
    cases.push_back({"gzip bomb past the decoded limit", pdf_head("gzip", std::nullopt),
                     PiecesSource(gzip(std::string(8 * mib, '\0')), 4096),
                     http::Status::payload_too_large, too_big, Form::route_error, true});
    cases.push_back({"damaged gzip", pdf_head("gzip", std::nullopt),
                     PiecesSource("%PDF-1.7 not gzip", 4096), http::Status::bad_request,
                     payload + "gzip stream is corrupt: ", Form::plain_text, true});
    cases.push_back({"br cut short", pdf_head("br", std::nullopt),
                     PiecesSource(brotli(body.substr(0, 100'000)).substr(0, 1000), 4096),
                     http::Status::bad_request, payload + "br stream ends too early",
                     Form::plain_text, true});
    cases.push_back({"caller gone mid-body", pdf_head("", std::nullopt),
                     PiecesSource(body, 65'536, mib), http::Status::bad_request,
                     payload + "end of stream", Form::plain_text, true});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir own;
        auto into = sistema::ScratchFile::make(own.path());
        ASSERT_TRUE(into.has_value());
        const auto received = run(http::read_file_body(c.head, c.source, 2 * mib, *into));
        ASSERT_FALSE(received.has_value());
        EXPECT_EQ(received.error().status, c.status);
        EXPECT_TRUE(received.error().text.starts_with(c.text)) << received.error().text;
        EXPECT_EQ(received.error().form, c.form);
        EXPECT_EQ(c.source.streamed, c.read_any);
        EXPECT_LE(into->size(), 2 * mib);
    }
}

// The session's body type in its streaming form, under a real parser over a loopback connection:
// the body goes to the sink in bounded pieces and none of it stays in the message; the sink's
// error and the parser's limit stop the reading.
TEST(StreamingBody, HandsARealConnectionsBodyOnInBoundedPieces) {
    const std::string body = sample(4 * mib);
    struct Case {
        std::string name;
        std::uint64_t limit;
        bool sink_fails;
    };
    const std::vector<Case> cases = {
        {"whole body", 8 * mib, false},
        {"chunked past the limit", 3 * mib, false},
        {"sink refuses", 8 * mib, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        std::thread client([&, port = acceptor.local_endpoint().port()] {
            asio::io_context own;
            asio::ip::tcp::socket socket(own);
            boost::system::error_code ec;
            socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
            // Chunked: the parser checks its limit against a declared length only at the head.
            std::string request =
                "POST /sign_pdf HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
            for (std::size_t at = 0; at < body.size(); at += 100'000) {
                const std::string piece = body.substr(at, 100'000);
                char size[16];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                request += size + piece + "\r\n";
            }
            request += "0\r\n\r\n";
            asio::write(socket, asio::buffer(request), ec); // cut short when the reader stops
        });
        asio::ip::tcp::socket socket = acceptor.accept();
        boost::beast::flat_buffer buffer;
        bhttp::request_parser<http::AppendingStringBody> parser;
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        bhttp::read_header(socket, buffer, parser, ec);
        ASSERT_FALSE(ec) << ec.message();

        Collected out;
        const http::BodySink collect = out.sink();
        const http::BodySink sink =
            [&](std::span<const char> piece) -> std::expected<void, std::string> {
            if (c.sink_fails && out.bytes.size() > mib) {
                return std::unexpected("disco cheio");
            }
            return collect(piece);
        };
        parser.body_limit(c.limit);
        parser.get().body().sink = &sink;
        while (!ec && !parser.is_done()) {
            bhttp::read_some(socket, buffer, parser, ec);
        }
        socket.close();
        client.join();

        EXPECT_TRUE(parser.get().body().text.empty());
        EXPECT_LE(out.largest, 64 * 1024u + 4096u);
        if (c.sink_fails) {
            EXPECT_EQ(parser.get().body().sink_fault, "disco cheio");
            EXPECT_TRUE(ec);
        } else if (c.limit < body.size()) {
            EXPECT_EQ(ec, bhttp::error::body_limit);
            EXPECT_LE(out.bytes.size(), c.limit);
        } else {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_GT(out.pieces, 16u);
            EXPECT_TRUE(out.bytes == body);
        }
    }
}

TEST(FileBodyType, IsApplicationPdfWithOrWithoutParameters) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"application/pdf", true},
        {"Application/PDF", true},
        {"application/pdf; name=a.pdf", true},
        {" application/pdf ;x=y", true},
        {"application/pdfx", false},
        {"application/json", false},
        {"application/x-pdf", false},
        {"", false},
    };
    for (const auto& [value, pdf] : cases) {
        SCOPED_TRACE(value);
        http::RequestHead head;
        head.set(bhttp::field::content_type, value);
        EXPECT_EQ(http::is_pdf_body(head), pdf);
    }
    EXPECT_FALSE(http::is_pdf_body(http::RequestHead{}));
}

} // namespace
} // namespace chancela::test
