#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/handlers.hpp"

namespace chancela {

// One resource of the route table: an exact path, its one method and its handler.
struct Route {
    std::string_view name;
    std::string_view path;
    boost::beast::http::verb method;
    std::function<boost::asio::awaitable<http::Response>(http::HandlerContext)> handler;
};

// The cross-origin layer around the router. Each worker builds its own instance.
class Application {
public:
    explicit Application(std::vector<Route> routes) : routes_(std::move(routes)) {}

    boost::asio::awaitable<http::Response> serve(http::HandlerContext context) const;

private:
    std::vector<Route> routes_;
};

// The application of the service: a route for each back end that is given.
Application make_application(const http::Backends& backends);

} // namespace chancela
