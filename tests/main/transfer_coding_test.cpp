#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "support/http_client.hpp"
#include "support/in_process_server.hpp"

namespace chancela::test {
namespace {

const std::string json = R"({"serial":"a","frase":"b"})";

// A request that must never run when it follows a request whose body has no known end.
const std::string smuggled = "POST /sign_challenge HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nContent-Length: 26\r\n\r\n" +
                             json;

std::string chunks(const std::string& body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return size + body + "\r\n0\r\n\r\n";
}

// A request head to /sign_bytes with these extra lines.
std::string head(const std::string& lines, const std::string& version = "HTTP/1.1") {
    return "POST /sign_bytes " + version +
           "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + lines + "\r\n";
}

// A server whose signing back ends count their calls: a smuggled request would show as one.
class TransferCoding : public ::testing::Test {
protected:
    TransferCoding() {
        const auto sign = [calls = calls_](std::string serial,
                                           std::string frase) -> StoreSignature {
            ++*calls;
            return StoreSigned{std::move(serial), std::move(frase), {}};
        };
        http::Backends backends;
        backends.assinar_frase = sign;
        backends.assinar_dados = sign;
        ServerSettings settings;
        settings.workers = 1;
        // A connection wrongly kept open keeps the test waiting this long.
        settings.keep_alive = std::chrono::milliseconds(1'000);
        server_.emplace(backends, settings);
    }

    std::uint16_t port() const { return server_->port(); }
    int calls() const { return *calls_; }

private:
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
    std::optional<InProcessServer> server_;
};

TEST_F(TransferCoding, BodyWithoutAKnownEndIsRefusedAndNothingAfterItRuns) {
    const struct {
        std::string name;
        std::string request; // followed by the smuggled one in the same write
        int status;
    } cases[] = {
        {"unknown coding", head("Transfer-Encoding: xchunked\r\n"), 400},
        {"chunked not last", head("Transfer-Encoding: chunked, identity\r\n"), 400},
        {"identity", head("Transfer-Encoding: identity\r\n"), 400},
        {"gzip alone", head("Transfer-Encoding: gzip\r\n"), 400},
        {"empty list", head("Transfer-Encoding: \r\n"), 400},
        {"chunked twice in one line",
         head("Transfer-Encoding: chunked, chunked\r\n") + chunks(json), 400},
        {"chunked twice in two lines",
         head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunks(json), 400},
        {"chunked again on a second line after gzip",
         head("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip, chunked\r\n") + chunks(json),
         400},
        {"chunked with a parameter", head("Transfer-Encoding: chunked;x=1\r\n") + chunks(json),
         400},
        {"codings without a comma", head("Transfer-Encoding: gzip chunked\r\n") + chunks(json),
         400},
        {"gzip beside Content-Length",
         head("Transfer-Encoding: gzip\r\nContent-Length: 26\r\n") + json, 400},
        {"Content-Length before gzip",
         head("Content-Length: 26\r\nTransfer-Encoding: gzip\r\n") + json, 400},
        {"chunked beside Content-Length",
         head("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + chunks(json), 400},
        {"Content-Length before chunked",
         head("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + chunks(json), 400},
        {"transfer coding in HTTP/1.0",
         head("Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.0") +
             chunks(json),
         400},
        {"chunked under a coding the service does not undo",
         head("Transfer-Encoding: gzip, chunked\r\n") + chunks(json), 501},
        {"the same over two lines",
         head("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + chunks(json), 501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = calls();
        const auto exchange = send_raw_until_closed(port(), c.request + smuggled);
        EXPECT_EQ(exchange.replies.size(), 1u) << exchange.leftover;
        if (!exchange.replies.empty()) {
            EXPECT_EQ(exchange.replies[0].status, c.status);
            EXPECT_EQ(exchange.replies[0].body, "");
            EXPECT_EQ(exchange.replies[0].header("connection"), "close");
        }
        EXPECT_TRUE(exchange.closed);
        EXPECT_EQ(calls(), before);
    }
}

TEST_F(TransferCoding, ChunkedBodyInAnyCaseIsReadAndTheNextRequestRuns) {
    for (const std::string coding : {"chunked", "Chunked", "CHUNKED", " chunked ", ", chunked"}) {
        SCOPED_TRACE(coding);
        const int before = calls();
        const auto exchange = send_raw_until_closed(
            port(), head("Transfer-Encoding:" + coding + "\r\n") + chunks(json) + smuggled +
                        head("Connection: close\r\nContent-Length: 0\r\n"));
        ASSERT_EQ(exchange.replies.size(), 3u) << exchange.leftover;
        EXPECT_EQ(exchange.replies[0].status, 200);
        EXPECT_EQ(exchange.replies[0].body, R"({"assinatura":"a","certificado":"b"})");
        EXPECT_EQ(exchange.replies[1].status, 200);
        EXPECT_EQ(exchange.replies[2].status, 400); // the empty body of the closing request
        EXPECT_TRUE(exchange.closed);
        EXPECT_EQ(calls(), before + 2);
    }
}

} // namespace
} // namespace chancela::test
