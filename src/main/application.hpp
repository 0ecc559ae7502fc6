#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/handlers.hpp"
#include "settings/origin.hpp"

namespace chancela {

// What the service adds to its routes, read once at start.
struct ApplicationOptions {
    // The "origens_permitidas" setting; absent: every origin is served.
    origin::AllowList origins{};
    // Where the requests that reach a back end are recorded; empty: nowhere.
    http::ActivitySink activity{};
    // Who decides whether a page may have a request; none: every page may.
    std::shared_ptr<consent::Gate> consent{};
};

// The caller checks and the cross-origin layer around the router. Built once; every worker serves
// with it at the same time, so it does not change after construction.
class Application {
public:
    // Serves the routes of http::routes() whose back ends `backends` hold.
    explicit Application(http::Backends backends, ApplicationOptions options = {});

    // Answers one request that arrived on the service's port `own_port`. A request whose Host (or
    // absolute-form target) names anything but this service, or whose Origin the allow-list
    // refuses, gets an empty 403 without cross-origin headers before anything else runs,
    // preflights included.
    boost::asio::awaitable<http::Response> serve(http::HandlerContext context,
                                                 std::uint16_t own_port) const;

private:
    std::vector<const http::Route*> routes_;
    http::Backends backends_;
    http::ActivitySink activity_;
    origin::AllowList origins_;
    std::shared_ptr<consent::Gate> consent_;
};

// The application of the service: a route for each back end that is given.
Application make_application(const http::Backends& backends, ApplicationOptions options = {});

} // namespace chancela
