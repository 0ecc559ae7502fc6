#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace chancela::timestamp {

// The addresses of `host` (a name or an IP address) for `port`, or the client's error text: the
// lookup's own failure, or, when it has not ended by `deadline`, `late` as it is.
//
// The system's resolver may take far longer than any deadline (a DNS server that never answers),
// and nothing can cut it short: the lookup runs on a thread of its own, which this call never
// waits for past `deadline`. A lookup that ends after the call has returned drops its result;
// the thread and the small state it shares with the call end with it.
std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>
look_up(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
        const std::string& late);

} // namespace chancela::timestamp
