#pragma once

#include "http/handlers.hpp"

namespace chancela {

// The service's real back ends: certificate store, token and PDF signing.
http::Backends real_backends();

} // namespace chancela
