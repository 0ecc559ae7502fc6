#include <gtest/gtest.h>

#include "support/compression.hpp"
#include "support/fake_backends.hpp"
#include "support/http_client.hpp"
#include "support/in_process_server.hpp"

namespace chancela::test {
namespace {

const std::string plain_text = "text/plain; charset=utf-8";
const std::string valid = R"({"serial":"AB12","frase":"desafio"})";
const std::string echoed = R"({"assinatura":"AB12","certificado":"desafio"})";

std::string big_request() {
    return R"({"serial":"a","frase":")" + std::string(2'200'000, 'x') + "\"}";
}

std::string head(const std::string& extra) {
    return "POST /sign_bytes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
}

std::string chunked(const std::string& body) {
    std::string out = head("Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n");
    for (std::size_t i = 0; i < body.size(); i += 65536) {
        const std::string piece = body.substr(i, 65536);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

struct Case {
    std::string name;
    std::string content_type; // empty: no header
    std::string encoding;     // empty: no header
    std::string body;
    int status;
    std::string reply; // exact body, or its beginning when prefix is set
    bool prefix = false;
    std::string contains = {};
};

class BodyReader : public ::testing::Test {
protected:
    InProcessServer server{fake_backends(), 1};

    HttpReply post(const Case& c) {
        Headers headers;
        if (!c.content_type.empty()) {
            headers.emplace_back("Content-Type", c.content_type);
        }
        if (!c.encoding.empty()) {
            headers.emplace_back("Content-Encoding", c.encoding);
        }
        return send_request(server.port(), "POST", "/sign_bytes", headers, c.body);
    }
};

TEST_F(BodyReader, ReadsOrRefusesEachBodyAsTheTableSays) {
    const std::string json = "application/json";
    const std::string bad = "Json deserialize error: ";
    const std::vector<Case> cases = {
        {"object", json, "", valid, 200, echoed},
        {"any key order, extra keys ignored", json, "",
         R"({"frase":"desafio","serial":"AB12","outra":[1,{"serial":2}]})", 200, echoed},
        {"white space around", "application/json; charset=utf-8", "", " \n" + valid + "\n ", 200,
         echoed},
        {"array of two strings", "application/problem+json", "", R"(["AB12","desafio"])", 200,
         echoed},
        {"non-ASCII kept as is", json, "", R"({"serial":"ç","frase":"\u00e9\/"})", 200,
         R"({"assinatura":"ç","certificado":"é/"})"},
        {"no content type", "", "", valid, 400, "Content type error"},
        {"text/plain", "text/plain", "", valid, 400, "Content type error"},
        {"json as a parameter only", "text/plain; x=json", "", valid, 400, "Content type error"},
        {"unparsable content type", "json", "", valid, 400, "Content type error"},
        {"empty body", json, "", "", 400, bad, true},
        {"missing frase", json, "", R"({"serial":"AB12"})", 400, bad, true, "`frase`"},
        {"missing serial", json, "", R"({"frase":"x"})", 400, bad, true, "`serial`"},
        {"repeated key", json, "", R"({"serial":"a","frase":"b","serial":"c"})", 400, bad, true,
         "duplicate field `serial`"},
        {"number serial", json, "", R"({"serial":12,"frase":"b"})", 400, bad, true,
         "expected a string"},
        {"array of one string", json, "", R"(["AB12"])", 400, bad, true, "2"},
        {"array of three strings", json, "", R"(["a","b","c"])", 400, bad, true, "2"},
        {"bare string", json, "", R"("AB12")", 400, bad, true},
        {"trailing garbage", json, "", valid + "x", 400, bad, true},
        {"two documents", json, "", valid + valid, 400, bad, true},
        {"gzip", json, "gzip", gzip(valid), 200, echoed},
        {"br", json, "br", brotli(valid), 200, echoed},
        {"zstd", json, "zstd", zstd(valid), 200, echoed},
        {"gzip decoding beyond the limit", json, "gzip", gzip(big_request()), 413,
         "JSON payload has exceeded limit (2097152 bytes)."},
        {"zstd decoding beyond the limit", json, "zstd", zstd(big_request()), 413,
         "JSON payload has exceeded limit (2097152 bytes)."},
        {"corrupt gzip", json, "gzip", "not gzip at all", 400,
         "Error that occur during reading payload: ", true},
        // The body is every gzip member end to end; bytes after a whole stream are refused,
        // never silently dropped.
        {"gzip members end to end", json, "gzip",
         gzip(valid.substr(0, 10)) + gzip(valid.substr(10)), 200, echoed},
        {"gzip then other bytes", json, "gzip", gzip(valid) + "xyz", 400,
         "Error that occur during reading payload: ", true},
        {"br then other bytes", json, "br", brotli(valid) + "xyz", 400,
         "Error that occur during reading payload: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = post(c);
        EXPECT_EQ(reply.status, c.status);
        if (c.prefix) {
            EXPECT_EQ(reply.body.substr(0, c.reply.size()), c.reply) << reply.body;
        } else {
            EXPECT_EQ(reply.body, c.reply);
        }
        EXPECT_NE(reply.body.find(c.contains), std::string::npos) << reply.body;
        EXPECT_EQ(reply.header("content-type"), c.status == 200 ? "application/json" : plain_text);
    }
}

TEST_F(BodyReader, DeclaredLengthAboveTheLimitIsRefusedBeforeReading) {
    // Only the head is sent: the reply must come without the body.
    const auto reply = send_raw(
        server.port(), head("Content-Type: application/json\r\nContent-Length: 3000000\r\n"));
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body,
              "JSON payload (3000000 bytes) is larger than allowed (limit: 2097152 bytes).");
    EXPECT_EQ(reply.header("content-type"), plain_text);
}

TEST_F(BodyReader, ChunkedBodyIsReadUntilItGrowsPastTheLimit) {
    // A text that differs from chunk to chunk, so that a lost, doubled or moved piece shows.
    std::string frase;
    for (int i = 0; frase.size() < 1'000'000; ++i) {
        frase += std::to_string(i) + ',';
    }
    const std::string small = R"({"serial":"AB12","frase":")" + frase + "\"}";
    auto reply = send_raw(server.port(), chunked(small));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == R"({"assinatura":"AB12","certificado":")" + frase + "\"}");

    reply = send_raw(server.port(), chunked(big_request()));
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "JSON payload has exceeded limit (2097152 bytes).");
}

TEST_F(BodyReader, ExpectContinueGetsTheInterimReplyThenTheAnswer) {
    const auto reply =
        send_raw(server.port(),
                 head("Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                      std::to_string(valid.size()) + "\r\n") +
                     valid);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, echoed);
}

} // namespace
} // namespace chancela::test
