#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Web origins as a page's Origin header names them, and the user's list of the origins that may
// call the service ("origens_permitidas").
namespace chancela::origin {

struct Origin {
    std::string scheme;      // "http" or "https", lower case
    std::string host;        // lower case; an IPv6 address keeps its brackets
    std::uint16_t port = 0;  // always explicit: 80 or 443 when the text leaves it out
    bool subdomains = false; // a list entry "*.host": the host's subdomains, not the host itself
};

// Reads a list entry: "http://" or "https://" (either case), then a host name, an IPv4 address
// or an IPv6 address in brackets, then optionally ":" and a port from 1 to 65535, and nothing
// else: no path (not even a final "/"), user, query or fragment. A host name is dot-separated
// labels of letters, digits, '-' and '_', its last label not a number (a text such as 1.2.3 or
// 01.2.3.4 is no IPv4 address a browser would name); "*." before a host name takes in its
// subdomains. The error is the reason, in Portuguese.
std::expected<Origin, std::string> parse_entry(std::string_view text);

// Reads an Origin header value under the same rules, without "*."; "null" and anything else
// that is not such an origin give nothing.
std::optional<Origin> parse_request(std::string_view text);

// Whether the list entry `entry` takes in `request`: same scheme and port, and the same host, or
// for "*.host" a host that ends in ".host".
bool admits(const Origin& entry, const Origin& request);

// The "origens_permitidas" setting as read at start.
struct AllowList {
    enum class State {
        absent,  // no setting: every origin is served
        list,    // the origins of `entries` are served
        invalid, // a setting that is no list of origins: no origin is served; `reason` says why
    };
    State state = State::absent;
    std::vector<Origin> entries;
    std::string reason;

    // Whether a request whose Origin header has this value may be served.
    bool admits(std::string_view origin_value) const;
};

} // namespace chancela::origin
