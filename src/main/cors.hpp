#pragma once

#include <optional>

#include "http/message.hpp"

namespace chancela::cors {

// Answers a preflight (OPTIONS with a valid Access-Control-Request-Method) for any path; any
// other request gets nothing and goes on to the router.
std::optional<http::Response> preflight(const http::RequestHead& head);

// Adds the cross-origin headers to every reply that did not come from preflight().
void decorate(const http::RequestHead& head, http::Response& res);

} // namespace chancela::cors
