#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "support/fake_backends.hpp"
#include "support/http_client.hpp"
#include "support/in_process_server.hpp"

namespace chancela::test {
namespace {

const std::string vary = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";
const std::string origin = "https://loja.example";

std::set<std::string> split_list(const std::string& text) {
    std::set<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        items.insert(item.substr(item.find_first_not_of(' ')));
    }
    return items;
}

class CrossOrigin : public ::testing::Test {
protected:
    InProcessServer server{fake_backends(), 1};
};

TEST_F(CrossOrigin, PreflightIsAnsweredForAnyPathWithTheFullPolicy) {
    for (const std::string path : {"/sign_pdf", "/nada", "/certificates/"}) {
        const auto reply =
            send_request(server.port(), "OPTIONS", path,
                         {{"Origin", origin},
                          {"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "content-type, x-extra"}});
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.body, "") << path;
        EXPECT_EQ(reply.header("access-control-allow-origin"), origin);
        EXPECT_EQ(split_list(reply.header("access-control-allow-methods")),
                  (std::set<std::string>{"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS",
                                         "CONNECT", "PATCH", "TRACE"}));
        EXPECT_EQ(reply.header("access-control-allow-headers"), "content-type, x-extra");
        EXPECT_EQ(reply.header("access-control-allow-credentials"), "true");
        EXPECT_EQ(reply.header("access-control-max-age"), "3600");
        EXPECT_EQ(reply.header("vary"), vary);
    }
}

TEST_F(CrossOrigin, PreflightWithoutOriginOrRequestedHeadersLeavesThemOut) {
    const auto reply = send_request(server.port(), "OPTIONS", "/sign_bytes",
                                    {{"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.has("access-control-allow-origin"));
    EXPECT_FALSE(reply.has("access-control-allow-headers"));
    EXPECT_EQ(reply.header("access-control-allow-credentials"), "true");
}

TEST_F(CrossOrigin, PrivateNetworkPreflightIsAllowedOnlyWhenAsked) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"true", "true"}, // Chromium asking before a page reaches the loopback service
        {"false", ""},
        {"", ""},
    };
    for (const auto& [asked, allowed] : cases) {
        Headers headers = {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}};
        if (!asked.empty()) {
            headers.emplace_back("Access-Control-Request-Private-Network", asked);
        }
        const auto reply = send_request(server.port(), "OPTIONS", "/sign_pdf", headers);
        SCOPED_TRACE("asked: " + asked);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("access-control-allow-private-network"), allowed);
        EXPECT_EQ(reply.has("access-control-allow-private-network"), !allowed.empty());
        EXPECT_EQ(reply.header("access-control-allow-origin"), origin);
        EXPECT_EQ(reply.header("vary"), vary);
    }
    // Only a preflight answers it: an ordinary request carrying the header gets nothing extra.
    const auto reply =
        send_request(server.port(), "GET", "/nada",
                     {{"Origin", origin}, {"Access-Control-Request-Private-Network", "true"}});
    EXPECT_EQ(reply.status, 404);
    EXPECT_FALSE(reply.has("access-control-allow-private-network"));
}

TEST_F(CrossOrigin, PreflightForAMethodOutsideTheNineIsRefused) {
    for (const std::string method : {"post", "PROPFIND"}) {
        const auto reply =
            send_request(server.port(), "OPTIONS", "/sign_pdf",
                         {{"Origin", origin}, {"Access-Control-Request-Method", method}});
        EXPECT_EQ(reply.status, 400) << method;
        EXPECT_EQ(reply.body, "Requested method is not allowed") << method;
    }
}

struct RouterCase {
    std::string method;
    std::string target;
    bool with_origin;
    int status;
    std::string allow; // empty: no allow header
};

TEST_F(CrossOrigin, RouterRepliesCarryTheCrossOriginHeaders) {
    const std::vector<RouterCase> cases = {
        {"OPTIONS", "/sign_pdf", true, 405, "POST"}, // no request method: not a preflight
        {"GET", "/sign_challenge", true, 405, "POST"},
        {"HEAD", "/sign_bytes", false, 405, "POST"},
        {"GET", "/", true, 404, ""},
        {"GET", "/sign_pdf/", false, 404, ""},
        {"POST", "/nada?x=1", true, 404, ""},
    };
    for (const auto& c : cases) {
        Headers headers;
        if (c.with_origin) {
            headers.emplace_back("Origin", origin);
        }
        const auto reply = send_request(server.port(), c.method, c.target, headers);
        SCOPED_TRACE(c.method + " " + c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.header("allow"), c.allow);
        EXPECT_EQ(reply.header("access-control-allow-credentials"), "true");
        EXPECT_EQ(reply.header("vary"), vary);
        EXPECT_EQ(reply.has("access-control-allow-origin"), c.with_origin);
        if (c.with_origin) {
            EXPECT_EQ(reply.header("access-control-allow-origin"), origin);
        }
        std::set<std::string> exposed;
        if (!c.allow.empty()) {
            exposed.insert("allow");
        }
        if (c.with_origin) {
            exposed.insert("access-control-allow-origin");
        }
        EXPECT_EQ(reply.has("access-control-expose-headers"), !exposed.empty());
        if (!exposed.empty()) {
            EXPECT_EQ(split_list(reply.header("access-control-expose-headers")), exposed);
        }
    }
}

TEST_F(CrossOrigin, HandlerRepliesExposeTheirContentType) {
    const auto reply = send_request(server.port(), "POST", "/sign_bytes?cache=1",
                                    {{"Origin", origin}, {"Content-Type", "application/json"}},
                                    R"({"serial":"s","frase":"f"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(split_list(reply.header("access-control-expose-headers")),
              (std::set<std::string>{"content-type", "access-control-allow-origin"}));
}

} // namespace
} // namespace chancela::test
