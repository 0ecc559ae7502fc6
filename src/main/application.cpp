#include "main/application.hpp"

#include <algorithm>
#include <memory>

#include "main/caller_check.hpp"
#include "main/cors.hpp"

namespace chancela {
namespace {

namespace bhttp = boost::beast::http;
using Handler = boost::asio::awaitable<http::Response> (*)(const http::Backends&,
                                                           http::HandlerContext);

// The request path: the target without its query or fragment.
std::string_view path_of(std::string_view target) {
    return target.substr(0, std::min(target.find('?'), target.find('#')));
}

} // namespace

boost::asio::awaitable<http::Response> Application::serve(http::HandlerContext context,
                                                          std::uint16_t own_port) const {
    if (!host_allowed(context.head, own_port) || !origin_allowed(context.head, origins_)) {
        co_return http::Response{http::Status::forbidden, 11};
    }
    if (auto reply = cors::preflight(context.head)) {
        co_return std::move(*reply);
    }
    const std::string_view path = path_of(context.head.target());
    const auto route = std::ranges::find(routes_, path, &Route::path);
    http::Response res;
    if (route == routes_.end()) {
        res = http::Response{http::Status::not_found, 11};
    } else if (context.head.method() != route->method) {
        res = http::Response{http::Status::method_not_allowed, 11};
        res.set(bhttp::field::allow, bhttp::to_string(route->method));
    } else {
        res = co_await route->handler(context);
    }
    cors::decorate(context.head, res);
    co_return res;
}

Application make_application(const http::Backends& backends, ApplicationOptions options) {
    const auto shared = std::make_shared<const http::Backends>(backends);
    const auto activity = std::make_shared<const http::ActivitySink>(std::move(options.activity));
    const auto bind = [&shared, &activity](Handler handler) {
        return [shared, activity, handler](http::HandlerContext context) {
            context.activity = activity.get();
            return handler(*shared, context);
        };
    };
    std::vector<Route> routes;
    const auto add = [&](std::string_view name, std::string_view path, bhttp::verb method,
                         bool present, Handler handler) {
        if (present) {
            routes.push_back(Route{name, path, method, bind(handler)});
        }
    };
    add("certificates", "/certificates", bhttp::verb::get, bool(backends.listar_certificados),
        http::certificates);
    add("sign_challenge", "/sign_challenge", bhttp::verb::post, bool(backends.assinar_frase),
        http::sign_challenge);
    add("sign_bytes", "/sign_bytes", bhttp::verb::post, bool(backends.assinar_dados),
        http::sign_bytes);
    add("sign_pdf", "/sign_pdf", bhttp::verb::post, bool(backends.assinar_pdf), http::sign_pdf);
    return Application(std::move(routes), std::move(options.origins));
}

} // namespace chancela
