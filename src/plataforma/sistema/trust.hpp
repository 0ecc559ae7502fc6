#pragma once

#include <cstdint>
#include <expected>
#include <vector>

namespace chancela::sistema {

// The roots the system trusts for TLS: on Windows the certificates (DER) of the ROOT store;
// elsewhere they stay in the TLS library's default locations (the system's roots file and
// folder), which `default_locations` says to load.
struct SystemRoots {
    bool default_locations = false;
    std::vector<std::vector<std::uint8_t>> certificates;
};

// The system's roots; the system's error code when its store does not open.
std::expected<SystemRoots, std::uint32_t> system_roots();

} // namespace chancela::sistema
