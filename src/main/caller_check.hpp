#pragma once

#include <cstdint>

#include "http/message.hpp"
#include "settings/origin.hpp"

namespace chancela {

// Whether the request names this service in its Host: no Host at all, or exactly one Host line
// whose value is 127.0.0.1 or localhost (either case), alone or with `own_port`. Any other name
// is what a page on another site sends after it rebound its own name to 127.0.0.1.
bool host_allowed(const http::RequestHead& head, std::uint16_t own_port);

// Whether the request's origin may call the service under `allowed`: always without a list;
// with one (or with an invalid setting, which admits no origin), a request without Origin comes
// from a local program and is served, and one with a single Origin line is served when the list
// takes it in ("null" never is). Two Origin lines are refused.
bool origin_allowed(const http::RequestHead& head, const origin::AllowList& allowed);

} // namespace chancela
