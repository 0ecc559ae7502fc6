#pragma once

#include "http/handlers.hpp"
#include "main/service.hpp"

namespace chancela {

// The service's real back ends: certificate store, token and PDF signing.
http::Backends real_backends();

// The service's options: "origens_permitidas" of the per-user config.json and the module list
// the token back end probes.
ServiceOptions real_options();

} // namespace chancela
