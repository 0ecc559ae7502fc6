#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/origin.hpp"
#include "support/fake_backends.hpp"
#include "support/http_client.hpp"
#include "support/in_process_server.hpp"

namespace chancela::test {
namespace {

const std::string body = R"({"serial":"s","frase":"f"})";

// The stand-in back ends on a server of their own, counting the requests that reach them.
class CountingServer {
public:
    explicit CountingServer(ApplicationOptions options = {}) {
        http::Backends backends = fake_backends();
        const auto counted = [calls = calls_](const auto& backend) {
            return [calls, backend](auto&&... arguments) {
                ++*calls;
                return backend(std::forward<decltype(arguments)>(arguments)...);
            };
        };
        backends.assinar_frase = counted(backends.assinar_frase);
        backends.assinar_dados = counted(backends.assinar_dados);
        backends.assinar_pdf = counted(backends.assinar_pdf);
        ServerSettings settings;
        settings.workers = 1;
        server_.emplace(backends, settings, std::move(options));
    }

    std::uint16_t port() const { return server_->port(); }
    int calls() const { return *calls_; }

private:
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
    std::optional<InProcessServer> server_;
};

void expect_refused(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "");
    for (const auto& [name, value] : reply.headers) {
        EXPECT_EQ(name.rfind("access-control-", 0), std::string::npos) << name;
        EXPECT_NE(name, "vary");
    }
}

class Callers : public ::testing::Test {
protected:
    std::uint16_t port() const { return server_.port(); }
    int calls() const { return server_.calls(); }
    std::string own(const std::string& name) const { return name + ":" + std::to_string(port()); }

    // A POST to /sign_bytes with these head lines (Host among them, or not).
    HttpReply sign(const std::string& lines) const {
        return send_raw(port(), "POST /sign_bytes HTTP/1.1\r\n" + lines +
                                    "Origin: https://loja.example\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                    body);
    }

private:
    CountingServer server_;
};

TEST_F(Callers, OnlyTheServiceOwnNamesInHostAreServed) {
    struct Case {
        std::string host; // the whole Host line(s); empty: none
        bool served;
    };
    const std::vector<Case> cases = {
        {"Host: 127.0.0.1\r\n", true},
        {"Host: " + own("127.0.0.1") + "\r\n", true},
        {"Host: localhost\r\n", true},
        {"Host: " + own("localhost") + "\r\n", true},
        {"Host: " + own("LOCALHOST") + "\r\n", true},
        {"Host: LocalHost\r\n", true},
        {"", true}, // a local program that sends no Host
        {"Host: 127.0.0.1:" + std::to_string(port() + 1) + "\r\n", false},
        {"Host: 127.0.0.1:60321\r\n", false},
        {"Host: evil.example:60320\r\n", false},
        {"Host: " + own("evil.example") + "\r\n", false},
        {"Host: [::1]:60320\r\n", false},
        {"Host: " + own("[::1]") + "\r\n", false},
        {"Host: localhost.:60320\r\n", false},
        {"Host: " + own("localhost.") + "\r\n", false},
        {"Host: 127.0.0.1:\r\n", false},
        {"Host: 127.0.0.1:0" + std::to_string(port()) + "\r\n", false},
        {"Host: 127.1\r\n", false},
        {"Host: \r\n", false},
        {"Host: " + own("localhost") + "\r\nHost: evil.example\r\n", false},
        {"Host: localhost\r\nHost: localhost\r\n", false},
    };
    int served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto reply = sign(c.host);
        if (c.served) {
            ++served;
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, R"({"assinatura":"s","certificado":"f"})");
            EXPECT_EQ(reply.header("access-control-allow-origin"), "https://loja.example");
        } else {
            expect_refused(reply);
        }
        EXPECT_EQ(calls(), served);
    }
}

TEST_F(Callers, PreflightsAndUnknownPathsWithAForeignHostAreRefusedToo) {
    const std::vector<std::string> requests = {
        "OPTIONS /sign_pdf HTTP/1.1\r\nHost: evil.example:60320\r\nOrigin: https://evil.example\r\n"
        "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Private-Network: true\r\n"
        "Connection: close\r\n\r\n",
        "OPTIONS /sign_pdf HTTP/1.1\r\nHost: 127.0.0.1:60321\r\nAccess-Control-Request-Method: "
        "PROPFIND\r\nConnection: close\r\n\r\n",
        "GET /nada HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
        "GET /sign_pdf HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        expect_refused(send_raw(port(), request));
    }
    // The same preflight with the service's own name gets today's answer.
    const auto reply = send_raw(port(), "OPTIONS /sign_pdf HTTP/1.1\r\nHost: " + own("localhost") +
                                            "\r\nOrigin: https://evil.example\r\n"
                                            "Access-Control-Request-Method: POST\r\n"
                                            "Connection: close\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("access-control-allow-origin"), "https://evil.example");
}

TEST_F(Callers, ARefusedRequestLeavesTheConnectionUsable) {
    const std::string refused = "GET /nada HTTP/1.1\r\nHost: evil.example\r\n\r\n";
    const std::string allowed = "POST /sign_bytes HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
    const auto replies = send_raw(port(), refused + allowed, 2);
    expect_refused(replies[0]);
    EXPECT_EQ(replies[1].status, 200);
    EXPECT_EQ(calls(), 1);
}

// The service's replies to a page, as a list of (name, value) with the header names lowered.
using Exchange = std::pair<int, std::map<std::string, std::string>>;

Exchange exchange(const HttpReply& reply) {
    return {reply.status, reply.headers};
}

origin::AllowList allow(const std::vector<std::string>& texts) {
    origin::AllowList list{origin::AllowList::State::list, {}, {}};
    for (const auto& text : texts) {
        list.entries.push_back(origin::parse_entry(text).value());
    }
    return list;
}

// The same requests to a server without a list and to one with the list.
class OriginList : public ::testing::Test {
protected:
    static HttpReply sign(std::uint16_t port, const Headers& origin) {
        Headers headers = origin;
        headers.emplace_back("Content-Type", "application/json");
        return send_request(port, "POST", "/sign_bytes", headers, body);
    }
    static HttpReply preflight(std::uint16_t port, const std::string& origin) {
        return send_request(port, "OPTIONS", "/sign_bytes",
                            {{"Origin", origin},
                             {"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Headers", "content-type"},
                             {"Access-Control-Request-Private-Network", "true"}});
    }

    CountingServer open_;
    CountingServer listed_{
        ApplicationOptions{.origins = allow({"https://assinador.exemplo.gov.br",
                                             "http://localhost:3000", "https://*.gov.example"})}};
};

TEST_F(OriginList, ListedOriginsGetTodaysRepliesAndOthersAnEmpty403) {
    struct Case {
        Headers origin;
        bool served;
    };
    const std::vector<Case> cases = {
        {{{"Origin", "https://assinador.exemplo.gov.br"}}, true},
        {{{"Origin", "https://Assinador.Exemplo.gov.br:443"}}, true},
        {{{"Origin", "http://localhost:3000"}}, true},
        {{{"Origin", "https://portal.gov.example"}}, true},
        {{}, true}, // a local program
        {{{"Origin", "https://evil.example"}}, false},
        {{{"Origin", "https://gov.example"}}, false},
        {{{"Origin", "http://assinador.exemplo.gov.br"}}, false},
        {{{"Origin", "https://assinador.exemplo.gov.br:8443"}}, false},
        {{{"Origin", "http://localhost"}}, false},
        {{{"Origin", "null"}}, false},
        {{{"Origin", ""}}, false},
        {{{"Origin", "https://assinador.exemplo.gov.br"}, {"Origin", "https://evil.example"}},
         false},
    };
    int served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin.empty() ? "no Origin" : c.origin.front().second);
        const auto reply = sign(listed_.port(), c.origin);
        if (c.served) {
            ++served;
            const auto today = sign(open_.port(), c.origin);
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, today.body);
            EXPECT_EQ(exchange(reply), exchange(today));
        } else {
            expect_refused(reply);
        }
        EXPECT_EQ(listed_.calls(), served);
    }
}

TEST_F(OriginList, PreflightsFromOtherOriginsAreRefused) {
    const auto allowed = preflight(listed_.port(), "https://portal.gov.example");
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.header("access-control-allow-origin"), "https://portal.gov.example");
    EXPECT_EQ(exchange(allowed), exchange(preflight(open_.port(), "https://portal.gov.example")));
    for (const std::string origin : {"https://evil.example", "null"}) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(preflight(open_.port(), origin).status, 200);
        expect_refused(preflight(listed_.port(), origin));
    }
}

TEST(OriginListInvalid, RefusesEveryOriginAndServesLocalPrograms) {
    CountingServer server(
        ApplicationOptions{.origins = {origin::AllowList::State::invalid, {}, "motivo"}});
    for (const std::string origin : {"https://assinador.exemplo.gov.br", "http://localhost:3000"}) {
        expect_refused(send_request(server.port(), "POST", "/sign_bytes",
                                    {{"Origin", origin}, {"Content-Type", "application/json"}},
                                    body));
    }
    EXPECT_EQ(server.calls(), 0);
    const auto local = post_json(server.port(), "/sign_bytes", body);
    EXPECT_EQ(local.status, 200);
    EXPECT_EQ(server.calls(), 1);
}

} // namespace
} // namespace chancela::test
