#include "main/caller_check.hpp"

#include <array>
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
    const std::string_view value = first->value();
    const std::string port = ":" + std::to_string(own_port);
    const std::array<std::string, 4> names{"127.0.0.1", "127.0.0.1" + port, "localhost",
                                           "localhost" + port};
    for (const std::string& name : names) {
        if (boost::beast::iequals(value, name)) {
            return true;
        }
    }
    return false;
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
