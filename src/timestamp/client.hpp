#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <boost/url/url_view.hpp>

// The client side of RFC 3161 time stamps, over HTTP or HTTPS.
namespace chancela::timestamp {

// Asks the authority at `server` (an http or https URL) for a time-stamp token over `imprint`
// (a SHA-256 digest), with a fresh random 64-bit nonce and certReq true; returns the token (the
// TimeStampToken ContentInfo, its DER bytes exactly as the authority sent them) or an error text.
//
// The query is POSTed to the URL's path and query ("/" without a path), port 80 or 443 unless the
// URL names one; https verifies the server's certificate against the system's roots and its name
// (or IP address) against the URL's host. The whole exchange, from resolving the name to the last
// byte of the reply, ends within `timeout`, whatever the system's resolver does: a lookup still
// running then is left behind on a thread of its own. The reply must be HTTP 200 with at most 1 MiB
// of body, a TimeStampResp granting the request (the refusal's status and text otherwise), its
// token's TSTInfo must carry this query's imprint and nonce, and the token must pass check_token
// (verify.hpp) with `roots`: its signature, the authority's certificate and, with roots (DER
// certificates), that certificate's chain to one of them. Every error text starts with
// "Erro no carimbo de tempo: ".
std::expected<std::vector<std::uint8_t>, std::string>
request_token(const boost::urls::url_view& server, std::span<const std::uint8_t, 32> imprint,
              std::span<const std::vector<std::uint8_t>> roots = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(15));

} // namespace chancela::timestamp
