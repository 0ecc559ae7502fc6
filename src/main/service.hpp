#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "http/handlers.hpp"
#include "settings/origin.hpp"
#include "settings/settings.hpp"

namespace chancela {

// What the service reads once at start, besides its back ends.
struct ServiceOptions {
    // "origens_permitidas"; absent: every origin is served.
    origin::AllowList origins{};
    // The PKCS#11 modules the token back end probes, for the log's start line.
    std::vector<std::filesystem::path> modules{};
    // "janela_de_consentimento": pages are asked about in the consent window; false: they are
    // decided without it. A value that was not taken keeps the window, and is reported.
    settings::ConsentWindow consent_window = true;
};

// How the activity record and the log are kept in the state folder: files of up to `limit`
// bytes, `older_files` of them besides the current one. An ordinary request writes at most about
// 1.3 KB to the log (a challenge signature, with the challenge and the signature) and 0.5 KB to
// the record, so that each keeps at least the last 10,000 requests; a request whose values are cut
// (log_text::bounded) adds at most about 2 KB to the log and 1 KB to the record.
struct Rotation {
    std::uint64_t limit;
    unsigned older_files;
};
inline constexpr Rotation activity_record_rotation{10 * 1024 * 1024, 1};
inline constexpr Rotation log_rotation{5 * 1024 * 1024, 4};

// The address the service listens on.
boost::asio::ip::tcp::endpoint service_address();

// Runs the service until a logoff or shutdown event (graceful stop) or an interrupt (immediate
// stop). Returns the process exit status: 0 after a stop, 1 when the address cannot be bound,
// 101 when the runtime cannot be built. An invalid origin list is reported on standard error.
// A page's request is decided by a consent::Gate: the origin list, the window switched off, the
// sites remembered in the state folder, or the user in the consent window.
// In the state folder (state_folder()) the requests that reach a back end are recorded in
// atividade.jsonl and the console lines are copied to chancela.log between a start line
// (version, address, modules, origin list) and a stop line (exit status). A state folder that is
// not the user's is not used, and a file of either that cannot be written is reported on
// standard error.
int run_service(const http::Backends& backends, const boost::asio::ip::tcp::endpoint& address,
                const ServiceOptions& options = {});

} // namespace chancela
