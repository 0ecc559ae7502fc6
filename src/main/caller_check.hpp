#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/message.hpp"
#include "settings/origin.hpp"

namespace chancela {

// The request target as the router and the Host check read it (RFC 9112, 3.2).
struct RequestTarget {
    // The path of an origin-form target ("/path?query"), or of an absolute-form one
    // ("http://host:port/path?query", "/" when it has none), without query or fragment; empty
    // when the target names no path here: authority-form, asterisk-form, another scheme or a
    // target that does not parse.
    std::string_view path;
    // The authority of an absolute-form target, which stands for Host.
    std::optional<std::string_view> authority;
};

// Reads `target`; the views are into it.
RequestTarget read_target(std::string_view target);

// Whether the request names this service: by the authority of an absolute-form target, or else
// by its Host. A name is 127.0.0.1 or localhost (either case), alone or with `own_port`; without
// an authority the request must have no Host at all or exactly one Host line with such a name.
// Any other name is what a page on another site sends after it rebound its own name to
// 127.0.0.1.
bool host_allowed(const http::RequestHead& head, const RequestTarget& target,
                  std::uint16_t own_port);

// Whether the request's origin may call the service under `allowed`: always without a list;
// with one (or with an invalid setting, which admits no origin), a request without Origin comes
// from a local program and is served, and one with a single Origin line is served when the list
// takes it in ("null" never is). Two Origin lines are refused.
bool origin_allowed(const http::RequestHead& head, const origin::AllowList& allowed);

} // namespace chancela
