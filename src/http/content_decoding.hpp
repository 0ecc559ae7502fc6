#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace chancela::http {

struct DecodeFault {
    enum class Kind { too_large, corrupt } kind;
    std::string description;
};

// Undoes the Content-Encoding of a request body (gzip, deflate, br, zstd; a list is undone from
// the last coding to the first; identity and unknown codings are left as they are). The decoded
// body may not grow beyond `limit` bytes.
std::expected<std::string, DecodeFault> decode_content(std::string_view encoding, std::string body,
                                                       std::size_t limit);

} // namespace chancela::http
