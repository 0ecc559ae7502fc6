#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace chancela::test {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    bool has(const std::string& name) const { return headers.contains(name); }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection to 127.0.0.1:port; the connection closes after the reply.
HttpReply send_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const Headers& headers = {}, const std::string& body = {});

// Writes raw bytes and reads one reply (for framing the client controls: chunked bodies,
// 100-continue, malformed heads).
HttpReply send_raw(std::uint16_t port, const std::string& bytes);
// The same, reading `count` replies from the one connection (pipelined requests).
std::vector<HttpReply> send_raw(std::uint16_t port, const std::string& bytes, std::size_t count);

// What came back on one connection until the server closed it.
struct RawExchange {
    std::vector<HttpReply> replies;
    bool closed = false;  // false: still open when the deadline passed, or the bytes after the
                          // last reply did not read as one
    std::string leftover; // bytes after the last whole reply
};

// Writes raw bytes in one write, then reads every reply until the server closes the connection
// or the deadline passes.
RawExchange send_raw_until_closed(std::uint16_t port, const std::string& bytes,
                                  std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Sends a JSON body to a POST route.
HttpReply post_json(std::uint16_t port, const std::string& target, const std::string& json);

// Whether something accepts connections on 127.0.0.1:port, retrying until the deadline.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds deadline);

} // namespace chancela::test
