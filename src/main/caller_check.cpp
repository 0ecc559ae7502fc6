#include "main/caller_check.hpp"

#include <iterator>
#include <string>

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

namespace chancela {
namespace {

namespace bhttp = boost::beast::http;

// Whether a Host value or an authority names this service.
bool names_this_service(std::string_view name, std::uint16_t own_port) {
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
        if (name.substr(colon + 1) != std::to_string(own_port)) {
            return false;
        }
        name = name.substr(0, colon);
    }
    return boost::beast::iequals(name, "127.0.0.1") || boost::beast::iequals(name, "localhost");
}

} // namespace

RequestTarget read_target(std::string_view target) {
    // The query and the fragment are cut off before the rest is parsed: a browser leaves
    // characters such as '|' or '{' as they are in a query, and they never change the path.
    const std::string_view before_query = target.substr(0, target.find_first_of("?#"));
    if (before_query.starts_with('/')) {
        const auto origin_form = boost::urls::parse_origin_form(before_query);
        return {origin_form ? std::string_view(origin_form->encoded_path()) : std::string_view(),
                std::nullopt};
    }
    const auto absolute = boost::urls::parse_absolute_uri(before_query);
    if (!absolute || !absolute->has_authority()) {
        return {};
    }
    RequestTarget read{{}, std::string_view(absolute->encoded_authority())};
    if (absolute->scheme_id() == boost::urls::scheme::http) {
        const std::string_view path = absolute->encoded_path();
        read.path = path.empty() ? std::string_view("/") : path;
    }
    return read;
}

bool host_allowed(const http::RequestHead& head, const RequestTarget& target,
                  std::uint16_t own_port) {
    if (target.authority) {
        return names_this_service(*target.authority, own_port);
    }
    const auto [first, last] = head.equal_range(bhttp::field::host);
    if (first == last) {
        return true;
    }
    if (std::next(first) != last) {
        return false; // which of two names would count is anyone's guess
    }
    return names_this_service(first->value(), own_port);
}

bool origin_allowed(const http::RequestHead& head, const origin::AllowList& allowed) {
    if (allowed.state == origin::AllowList::State::absent) {
        return true;
    }
    const auto [first, last] = head.equal_range(bhttp::field::origin);
    if (first == last) {
        return true;
    }
    return std::next(first) == last && allowed.admits(first->value());
}

} // namespace chancela
