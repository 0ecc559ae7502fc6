#pragma once

#include <filesystem>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "comum/origin.hpp"
#include "http/handlers.hpp"

namespace chancela {

// What the service reads once at start, besides its back ends.
struct ServiceOptions {
    // "origens_permitidas"; absent: every origin is served.
    origin::AllowList origins{};
    // The PKCS#11 modules the token back end probes, for the log's start line.
    std::vector<std::filesystem::path> modules{};
};

// The address the service listens on.
boost::asio::ip::tcp::endpoint service_address();

// Runs the service until a logoff or shutdown event (graceful stop) or an interrupt (immediate
// stop). Returns the process exit status: 0 after a stop, 1 when the address cannot be bound,
// 101 when the runtime cannot be built. An invalid origin list is reported on standard error.
// In the state folder (state_folder()) the requests that reach a back end are recorded in
// atividade.jsonl (10 MiB, one older file) and the console lines are copied to chancela.log
// (5 MiB, one older file) between a start line (version, address, modules, origin list) and a
// stop line (exit status).
int run_service(const http::Backends& backends, const boost::asio::ip::tcp::endpoint& address,
                const ServiceOptions& options = {});

} // namespace chancela
