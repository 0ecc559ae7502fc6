#include "main/caller_check.hpp"

#include <iterator>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>

namespace chancela {

namespace bhttp = boost::beast::http;

bool host_allowed(const http::RequestHead& head, std::uint16_t own_port) {
    const auto [first, last] = head.equal_range(bhttp::field::host);
    if (first == last) {
        return true;
    }
    if (std::next(first) != last) {
        return false; // which of two names would count is anyone's guess
    }
    std::string_view name = first->value();
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
        if (name.substr(colon + 1) != std::to_string(own_port)) {
            return false;
        }
        name = name.substr(0, colon);
    }
    return boost::beast::iequals(name, "127.0.0.1") || boost::beast::iequals(name, "localhost");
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
