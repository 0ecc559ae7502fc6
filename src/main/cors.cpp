#include "main/cors.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "comum/text.hpp"

namespace chancela::cors {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::array<std::string_view, 9> allowed_methods{
    "GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "CONNECT", "PATCH", "TRACE"};
constexpr std::string_view allowed_methods_text =
    "GET, POST, PUT, DELETE, HEAD, OPTIONS, CONNECT, PATCH, TRACE";
constexpr std::string_view vary_value =
    "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";

bool is_method_token(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, is_token_char);
}

void set_vary(http::Response& res) {
    const auto existing = res.find(bhttp::field::vary);
    if (existing == res.end()) {
        res.set(bhttp::field::vary, vary_value);
    } else {
        res.set(bhttp::field::vary,
                std::string(existing->value()) + ", " + std::string(vary_value));
    }
}

} // namespace

std::optional<http::Response> preflight(const http::RequestHead& head) {
    if (head.method() != bhttp::verb::options) {
        return std::nullopt;
    }
    const auto requested = head.find(bhttp::field::access_control_request_method);
    if (requested == head.end() || !is_method_token(requested->value())) {
        return std::nullopt;
    }
    if (std::ranges::find(allowed_methods, std::string_view(requested->value())) ==
        allowed_methods.end()) {
        return http::text_reply(http::Status::bad_request, "Requested method is not allowed");
    }
    http::Response res{http::Status::ok, 11};
    if (const auto origin = head.find(bhttp::field::origin); origin != head.end()) {
        res.set(bhttp::field::access_control_allow_origin, origin->value());
    }
    res.set(bhttp::field::access_control_allow_methods, allowed_methods_text);
    if (const auto headers = head.find(bhttp::field::access_control_request_headers);
        headers != head.end()) {
        res.set(bhttp::field::access_control_allow_headers, headers->value());
    }
    res.set(bhttp::field::access_control_allow_credentials, "true");
    res.set(bhttp::field::access_control_max_age, "3600");
    // Chromium asks before a page reaches a loopback service; without this answer it refuses.
    if (const auto network = head.find("Access-Control-Request-Private-Network");
        network != head.end() && network->value() == "true") {
        res.set("Access-Control-Allow-Private-Network", "true");
    }
    set_vary(res);
    return res;
}

void decorate(const http::RequestHead& head, http::Response& res) {
    if (const auto origin = head.find(bhttp::field::origin); origin != head.end()) {
        res.set(bhttp::field::access_control_allow_origin, origin->value());
    }
    std::string names;
    for (const auto& field : res) {
        names += names.empty() ? "" : ", ";
        names += ascii_lower(field.name_string());
    }
    if (!names.empty()) {
        res.set(bhttp::field::access_control_expose_headers, names);
    }
    res.set(bhttp::field::access_control_allow_credentials, "true");
    set_vary(res);
}

} // namespace chancela::cors
