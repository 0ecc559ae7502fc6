// A time-stamp authority's reply, as arbitrary bytes, checked against one fixed query:
//  - the result is a token or one text that starts with "Erro no carimbo de tempo: ", is UTF-8
//    without a control character, and stays short whatever the authority wrote;
//  - a token is the reply's own last bytes, one whole DER element, a ContentInfo that OpenSSL
//    reads as a signed TSTInfo with the query's imprint and nonce.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/pkcs7.h>
#include <openssl/ts.h>

#include "check.hpp"
#include "comum/openssl.hpp"
#include "text.hpp"
#include "timestamp/protocol.hpp"

namespace {

using chancela::fuzz::printable;
using chancela::fuzz::valid_utf8;

constexpr std::string_view prefix = "Erro no carimbo de tempo: ";

// A TimeStampReq: version 1, SHA-256 (NULL parameters) of "documento", nonce C68B11BD797406EA,
// certReq. The seeds are openssl's replies to it (and one to another query).
constexpr std::uint8_t query_der[] = {
    0x30, 0x44, 0x02, 0x01, 0x01, 0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48,
    0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20, 0xed, 0xc5, 0xf2, 0xcc,
    0x3c, 0x95, 0xb2, 0xa8, 0xba, 0x4f, 0x00, 0xaa, 0x93, 0xd4, 0xfd, 0x3f, 0x80, 0x47,
    0x4d, 0x1b, 0x59, 0xa7, 0x08, 0xfc, 0x08, 0x0c, 0xa4, 0xd9, 0xb4, 0xca, 0xd2, 0xf8,
    0x02, 0x09, 0x00, 0xc6, 0x8b, 0x11, 0xbd, 0x79, 0x74, 0x06, 0xea, 0x01, 0x01, 0xff};

chancela::timestamp::Query fixed_query() {
    const unsigned char* cursor = query_der;
    chancela::timestamp::Query query{
        chancela::Owner<TS_REQ, TS_REQ_free>(d2i_TS_REQ(nullptr, &cursor, sizeof query_der)),
        std::vector<std::uint8_t>(std::begin(query_der), std::end(query_der))};
    FUZZ_CHECK(query.request != nullptr, "the fixed query does not decode");
    return query;
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const chancela::timestamp::Query query = fixed_query();
    const std::span<const std::uint8_t> reply(data, size);

    const auto token = chancela::timestamp::token_in_reply(reply, query);
    if (!token) {
        const std::string& error = token.error();
        FUZZ_CHECK(error.starts_with(prefix) && error.size() > prefix.size(),
                   "error \"" + printable(error) + "\"");
        FUZZ_CHECK(valid_utf8(error) && !has_control(error),
                   "error with a control character or not UTF-8: \"" + printable(error) + "\"");
        // The authority's text is bounded: the rest is a few names.
        FUZZ_CHECK(error.size() < 2048, "error of " + std::to_string(error.size()) + " bytes");
        return 0;
    }

    FUZZ_CHECK(!token->empty() && token->size() <= size &&
                   std::equal(token->begin(), token->end(), data + (size - token->size())),
               "the token is not the reply's last bytes");
    const chancela::openssl::DiscardErrors discard_errors;
    const unsigned char* cursor = token->data();
    const chancela::Owner<PKCS7, PKCS7_free> content(
        d2i_PKCS7(nullptr, &cursor, static_cast<long>(token->size())));
    FUZZ_CHECK(content != nullptr && cursor == token->data() + token->size(),
               "the token is not one ContentInfo");
    const chancela::Owner<TS_TST_INFO, TS_TST_INFO_free> info(PKCS7_to_TS_TST_INFO(content.get()));
    FUZZ_CHECK(info != nullptr, "the token holds no TSTInfo");
    const chancela::Owner<TS_VERIFY_CTX, TS_VERIFY_CTX_free> verify(
        TS_REQ_to_TS_VERIFY_CTX(query.request.get(), nullptr));
    FUZZ_CHECK(verify != nullptr, "no verify context");
    TS_VERIFY_CTX_set_flags(verify.get(), TS_VFY_VERSION | TS_VFY_IMPRINT | TS_VFY_NONCE);
    FUZZ_CHECK(TS_RESP_verify_token(verify.get(), content.get()) == 1,
               "the token's TSTInfo does not answer the query");
    return 0;
}
