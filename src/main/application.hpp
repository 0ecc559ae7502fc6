#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/handlers.hpp"
#include "settings/origin.hpp"

namespace chancela {

// One resource of the route table: an exact path, its one method and its handler.
struct Route {
    std::string_view name;
    std::string_view path;
    boost::beast::http::verb method;
    std::function<boost::asio::awaitable<http::Response>(http::HandlerContext)> handler;
};

// The caller checks and the cross-origin layer around the router. Built once; every worker serves
// with it at the same time, so it does not change after construction.
class Application {
public:
    explicit Application(std::vector<Route> routes, origin::AllowList origins = {})
        : routes_(std::move(routes)), origins_(std::move(origins)) {}

    // Answers one request that arrived on the service's port `own_port`. A request whose Host
    // names anything but this service, or whose Origin the allow-list refuses, gets an empty 403
    // without cross-origin headers before anything else runs, preflights included.
    boost::asio::awaitable<http::Response> serve(http::HandlerContext context,
                                                 std::uint16_t own_port) const;

private:
    std::vector<Route> routes_;
    origin::AllowList origins_;
};

// What the service adds to its routes, read once at start.
struct ApplicationOptions {
    // The "origens_permitidas" setting; absent: every origin is served.
    origin::AllowList origins{};
    // Where the requests that reach a back end are recorded; empty: nowhere.
    http::ActivitySink activity{};
};

// The application of the service: a route for each back end that is given.
Application make_application(const http::Backends& backends, ApplicationOptions options = {});

} // namespace chancela
