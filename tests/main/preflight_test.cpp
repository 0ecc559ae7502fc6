// The preflight decision on a request head alone; cors_test.cpp shows it over a socket.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "main/cors.hpp"

namespace chancela::test {
namespace {

namespace bhttp = boost::beast::http;

http::RequestHead head(bhttp::verb method, std::optional<std::string> requested) {
    http::RequestHead h;
    h.method(method);
    h.target("/qualquer");
    h.set(bhttp::field::origin, "https://site.example");
    if (requested) {
        h.set(bhttp::field::access_control_request_method, *requested);
    }
    return h;
}

TEST(Preflight, AnswersOnlyOptionsWithARequestedMethod) {
    struct Case {
        std::string name;
        bhttp::verb method;
        std::optional<std::string> requested;
        std::optional<unsigned> status; // none: not a preflight, the router decides
    };
    const std::vector<Case> cases = {
        {"POST asked", bhttp::verb::options, "POST", 200},
        {"TRACE asked", bhttp::verb::options, "TRACE", 200},
        {"lower-case post", bhttp::verb::options, "post", 400},
        {"a method of WebDAV", bhttp::verb::options, "PROPFIND", 400},
        {"no method asked", bhttp::verb::options, std::nullopt, std::nullopt},
        {"not a method token", bhttp::verb::options, "PO ST", std::nullopt},
        {"empty", bhttp::verb::options, "", std::nullopt},
        {"GET with the header", bhttp::verb::get, "POST", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = cors::preflight(head(c.method, c.requested));
        ASSERT_EQ(reply.has_value(), c.status.has_value());
        if (!reply) {
            continue;
        }
        EXPECT_EQ(reply->result_int(), *c.status);
        if (*c.status == 200) {
            EXPECT_EQ((*reply)[bhttp::field::access_control_allow_origin], "https://site.example");
            EXPECT_EQ((*reply)[bhttp::field::access_control_allow_methods],
                      "GET, POST, PUT, DELETE, HEAD, OPTIONS, CONNECT, PATCH, TRACE");
            EXPECT_EQ((*reply)[bhttp::field::access_control_allow_credentials], "true");
        } else {
            EXPECT_EQ(reply->body(), "Requested method is not allowed");
        }
    }
}

} // namespace
} // namespace chancela::test
