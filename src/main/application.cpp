#include "main/application.hpp"

#include <algorithm>
#include <utility>

#include <boost/beast/http/field.hpp>

#include "main/caller_check.hpp"
#include "main/cors.hpp"

namespace chancela {

namespace bhttp = boost::beast::http;

Application::Application(http::Backends backends, ApplicationOptions options)
    : backends_(std::move(backends)), activity_(std::move(options.activity)),
      origins_(std::move(options.origins)), consent_(std::move(options.consent)) {
    for (const http::Route& route : http::routes()) {
        if (route.served == nullptr || route.served(backends_)) {
            routes_.push_back(&route);
        }
    }
}

boost::asio::awaitable<http::Response> Application::serve(http::HandlerContext context,
                                                          std::uint16_t own_port) const {
    const RequestTarget target = read_target(context.head.target());
    if (!host_allowed(context.head, target, own_port) || !origin_allowed(context.head, origins_)) {
        co_return http::Response{http::Status::forbidden, 11};
    }
    if (auto reply = cors::preflight(context.head)) {
        co_return std::move(*reply);
    }
    const auto route =
        std::ranges::find(routes_, target.path, [](const http::Route* each) { return each->path; });
    http::Response res;
    if (route == routes_.end()) {
        res = http::Response{http::Status::not_found, 11};
    } else if (context.head.method() != (*route)->method) {
        res = http::Response{http::Status::method_not_allowed, 11};
        res.set(bhttp::field::allow, bhttp::to_string((*route)->method));
    } else {
        context.activity = &activity_;
        context.consent = consent_.get();
        res = co_await (*route)->handler(**route, backends_, context);
    }
    cors::decorate(context.head, res);
    co_return res;
}

Application make_application(const http::Backends& backends, ApplicationOptions options) {
    return Application(backends, std::move(options));
}

} // namespace chancela
