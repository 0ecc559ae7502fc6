#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <openssl/ts.h>

#include "comum/owner.hpp"

// The messages of RFC 3161: the TimeStampReq we send and the TimeStampResp we accept.
namespace chancela::timestamp {

// A TimeStampReq, and its DER as sent: what the reply must answer to.
struct Query {
    Owner<TS_REQ, TS_REQ_free> request;
    std::vector<std::uint8_t> der;
};

// A version 1 request over the SHA-256 digest `imprint`, with a fresh random 64-bit nonce and
// certReq true (the token then carries the authority's certificate, for whoever verifies it).
std::expected<Query, std::string> make_query(std::span<const std::uint8_t, 32> imprint);

// The token of the TimeStampResp `reply` to `query`: `reply` is one DER TimeStampResp and
// nothing after it, its status granted or grantedWithMods (otherwise the refusal with its status,
// failure information and text), its TSTInfo of version 1 with the query's message imprint and
// nonce, and a token that check_token accepts with `roots` (verify.hpp). The token's bytes are cut
// from `reply` as they are, never encoded again.
std::expected<std::vector<std::uint8_t>, std::string>
token_in_reply(std::span<const std::uint8_t> reply, const Query& query,
               std::span<const std::vector<std::uint8_t>> roots = {});

} // namespace chancela::timestamp
