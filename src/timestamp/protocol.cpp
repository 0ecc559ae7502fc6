#include "timestamp/protocol.hpp"

#include <array>
#include <climits>
#include <optional>
#include <string_view>
#include <utility>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "comum/log_text.hpp"
#include "comum/openssl.hpp"
#include "timestamp/messages.hpp"
#include "timestamp/verify.hpp"

namespace chancela::timestamp {
namespace {

using IntegerPtr = Owner<ASN1_INTEGER, ASN1_INTEGER_free>;
using AlgorithmPtr = Owner<X509_ALGOR, X509_ALGOR_free>;
using ImprintPtr = Owner<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
using ResponsePtr = Owner<TS_RESP, TS_RESP_free>;
using VerifyPtr = Owner<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;

constexpr std::size_t nonce_size = 8;

// PKIStatus values by name (RFC 3161, 2.4.2).
constexpr std::array<std::string_view, 6> status_names = {
    "granted", "grantedWithMods",   "rejection",
    "waiting", "revocationWarning", "revocationNotification"};

// PKIFailureInfo bits by name.
struct FailureBit {
    int bit;
    std::string_view name;
};
constexpr std::array<FailureBit, 8> failure_bits = {{
    {TS_INFO_BAD_ALG, "badAlg"},
    {TS_INFO_BAD_REQUEST, "badRequest"},
    {TS_INFO_BAD_DATA_FORMAT, "badDataFormat"},
    {TS_INFO_TIME_NOT_AVAILABLE, "timeNotAvailable"},
    {TS_INFO_UNACCEPTED_POLICY, "unacceptedPolicy"},
    {TS_INFO_UNACCEPTED_EXTENSION, "unacceptedExtension"},
    {TS_INFO_ADD_INFO_NOT_AVAILABLE, "addInfoNotAvailable"},
    {TS_INFO_SYSTEM_FAILURE, "systemFailure"},
}};

// A random positive 64-bit INTEGER.
IntegerPtr random_nonce() {
    std::array<unsigned char, nonce_size> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return nullptr;
    }
    const openssl::BignumPtr number(
        BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    return IntegerPtr(number ? BN_to_ASN1_INTEGER(number.get(), nullptr) : nullptr);
}

// The status of a refused request as the caller reads it: its number and name, the failure
// information, then the authority's text, bounded and with its control characters escaped.
std::string refusal(const TS_STATUS_INFO* info, long status) {
    std::string what = std::to_string(status);
    if (status >= 0 && static_cast<std::size_t>(status) < status_names.size()) {
        what += ' ';
        what += status_names[static_cast<std::size_t>(status)];
    }
    if (const ASN1_BIT_STRING* failure = TS_STATUS_INFO_get0_failure_info(info)) {
        for (const auto& [bit, name] : failure_bits) {
            if (ASN1_BIT_STRING_get_bit(failure, bit) == 1) {
                what += ", ";
                what += name;
            }
        }
    }
    std::string said;
    const STACK_OF(ASN1_UTF8STRING)* text = TS_STATUS_INFO_get0_text(info);
    for (int i = 0; i < sk_ASN1_UTF8STRING_num(text); ++i) {
        const ASN1_UTF8STRING* line = sk_ASN1_UTF8STRING_value(text, i);
        if (!said.empty()) {
            said += "; ";
        }
        said.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(line)),
                    static_cast<std::size_t>(ASN1_STRING_length(line)));
    }
    if (!said.empty()) {
        what += ": ";
        what += log_text::escaped(log_text::bounded(said));
    }
    return what;
}

// The header of the DER element at the start of `der`, as ASN1_get_object reads it.
struct Header {
    int read = 0;           // ASN1_get_object's result
    std::size_t size = 0;   // the header's own length
    std::size_t length = 0; // the content's
    int tag = 0;
    int tag_class = 0;
};

Header read_header(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    long length = 0;
    Header header;
    header.read = ASN1_get_object(&cursor, &length, &header.tag, &header.tag_class,
                                  static_cast<long>(der.size()));
    header.size = static_cast<std::size_t>(cursor - der.data());
    header.length = static_cast<std::size_t>(length);
    return header;
}

// One DER element at the start of `der`: its length with header, or nothing when `der` does not
// start with a whole element of definite length.
std::optional<std::size_t> element_size(std::span<const std::uint8_t> der) {
    const Header header = read_header(der);
    // 0x80: no element (or one longer than the bytes); 0x01 with 0x20: indefinite length.
    if ((header.read & 0x80) != 0 || header.read == 0x21) {
        return std::nullopt;
    }
    return header.size + header.length;
}

// The second element of the SEQUENCE that is the whole of `der`: the TimeStampToken after the
// PKIStatusInfo of a TimeStampResp.
std::optional<std::span<const std::uint8_t>> token_element(std::span<const std::uint8_t> der) {
    const Header header = read_header(der);
    if (header.read != V_ASN1_CONSTRUCTED || header.tag != V_ASN1_SEQUENCE ||
        header.tag_class != V_ASN1_UNIVERSAL || header.size + header.length != der.size()) {
        return std::nullopt;
    }
    std::span<const std::uint8_t> content = der.subspan(header.size);
    const auto status_size = element_size(content);
    if (!status_size) {
        return std::nullopt;
    }
    content = content.subspan(*status_size);
    const auto token_size = element_size(content);
    if (!token_size || *token_size != content.size()) {
        return std::nullopt;
    }
    return content;
}

} // namespace

std::expected<Query, std::string> make_query(std::span<const std::uint8_t, 32> imprint) {
    const openssl::DiscardErrors discard_errors;
    const IntegerPtr nonce = random_nonce();
    const AlgorithmPtr algorithm(X509_ALGOR_new());
    const ImprintPtr message(TS_MSG_IMPRINT_new());
    Query query{Owner<TS_REQ, TS_REQ_free>(TS_REQ_new()), {}};
    // SHA-256 with NULL parameters, the form authorities have long been sent.
    const bool built =
        nonce && algorithm && message && query.request &&
        X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) == 1 &&
        TS_MSG_IMPRINT_set_algo(message.get(), algorithm.get()) == 1 &&
        TS_MSG_IMPRINT_set_msg(message.get(), const_cast<unsigned char*>(imprint.data()),
                               static_cast<int>(imprint.size())) == 1 &&
        TS_REQ_set_version(query.request.get(), 1) == 1 &&
        TS_REQ_set_msg_imprint(query.request.get(), message.get()) == 1 &&
        TS_REQ_set_nonce(query.request.get(), nonce.get()) == 1 &&
        TS_REQ_set_cert_req(query.request.get(), 1) == 1;
    if (!built) {
        return messages::failure(messages::no_query);
    }
    unsigned char* der = nullptr;
    const int size = i2d_TS_REQ(query.request.get(), &der);
    const openssl::Owned<unsigned char> owned(der);
    if (size <= 0) {
        return messages::failure(messages::no_query);
    }
    query.der.assign(der, der + size);
    return query;
}

std::expected<std::vector<std::uint8_t>, std::string>
token_in_reply(std::span<const std::uint8_t> reply, const Query& query,
               std::span<const std::vector<std::uint8_t>> roots) {
    const openssl::DiscardErrors discard_errors;
    if (reply.size() > static_cast<std::size_t>(LONG_MAX)) {
        return messages::failure(messages::invalid_reply);
    }
    const unsigned char* cursor = reply.data();
    // d2i_TS_RESP also refuses a granted status without a token, and a token beside any other
    // status.
    const ResponsePtr response(d2i_TS_RESP(nullptr, &cursor, static_cast<long>(reply.size())));
    if (!response || cursor != reply.data() + reply.size()) {
        return messages::failure(messages::invalid_reply);
    }
    const TS_STATUS_INFO* info = TS_RESP_get_status_info(response.get());
    const long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(info));
    if (status != TS_STATUS_GRANTED && status != TS_STATUS_GRANTED_WITH_MODS) {
        return messages::failure(messages::refused, refusal(info, status));
    }
    const TS_TST_INFO* tst_info = TS_RESP_get_tst_info(response.get());
    const auto token = token_element(reply);
    if (TS_RESP_get_token(response.get()) == nullptr || tst_info == nullptr ||
        TS_TST_INFO_get_version(tst_info) != 1 || !token) {
        return messages::failure(messages::invalid_reply);
    }
    // The imprint (algorithm and digest) and the nonce of the query; the status was read above.
    const VerifyPtr verify(TS_REQ_to_TS_VERIFY_CTX(query.request.get(), nullptr));
    if (!verify) {
        return messages::failure(messages::unchecked);
    }
    TS_VERIFY_CTX_set_flags(verify.get(), TS_VFY_IMPRINT | TS_VFY_NONCE);
    if (TS_RESP_verify_response(verify.get(), response.get()) != 1) {
        return messages::failure(messages::mismatch);
    }
    if (auto checked = check_token(*token, roots); !checked) {
        return std::unexpected(std::move(checked).error());
    }
    return std::vector<std::uint8_t>(token->begin(), token->end());
}

} // namespace chancela::timestamp
