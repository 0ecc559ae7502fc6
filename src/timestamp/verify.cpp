#include "timestamp/verify.hpp"

#include <climits>
#include <cstddef>
#include <optional>
#include <string_view>

#include <openssl/cms.h>
#include <openssl/ess.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "comum/openssl.hpp"
#include "timestamp/messages.hpp"

namespace chancela::timestamp {
namespace {

// The identifiers the checks look for.
struct Identifiers {
    // RFC 3161, section 2.3 (and RFC 5280, 4.2.1.12): the TSA's certificate carries this one
    // extended key usage, in an extension marked critical.
    std::string_view time_stamping = "1.3.6.1.5.5.7.3.8"; // id-kp-timeStamping
    // RFC 2634, section 5.4 (ESSCertID: SHA-1 of the certificate), required in a token by
    // RFC 3161, section 2.4.1.
    std::string_view signing_certificate = "1.2.840.113549.1.9.16.2.12"; // id-aa-signingCertificate
    // RFC 5035, section 3 (ESSCertIDv2: any hash, SHA-256 by default), allowed in its place by
    // RFC 5816, section 2.2.1.
    std::string_view signing_certificate_v2 =
        "1.2.840.113549.1.9.16.2.47"; // id-aa-signingCertificateV2
};
constexpr Identifiers identifiers;

using ObjectPtr = Owner<ASN1_OBJECT, ASN1_OBJECT_free>;
using CmsPtr = Owner<CMS_ContentInfo, CMS_ContentInfo_free>;
using UsagePtr = Owner<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using EssPtr = Owner<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free>;
using EssV2Ptr = Owner<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free>;
using StorePtr = Owner<X509_STORE, X509_STORE_free>;
using StoreContextPtr = Owner<X509_STORE_CTX, X509_STORE_CTX_free>;

void free_certificates(STACK_OF(X509) * certificates) {
    sk_X509_pop_free(certificates, X509_free);
}
void free_list(STACK_OF(X509) * certificates) {
    sk_X509_free(certificates);
}
// A stack that owns its certificates, and one that only lists certificates owned elsewhere.
using CertificatesPtr = Owner<STACK_OF(X509), free_certificates>;
using ListPtr = Owner<STACK_OF(X509), free_list>;

ObjectPtr object(std::string_view dotted) {
    return ObjectPtr(OBJ_txt2obj(std::string(dotted).c_str(), 1));
}

std::unexpected<std::string> refused(std::string_view reason) {
    return messages::failure(reason);
}

// The certificate `signer` names among the token's.
X509* signer_certificate(CMS_SignerInfo* signer, STACK_OF(X509) * certificates) {
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        X509* certificate = sk_X509_value(certificates, i);
        if (CMS_SignerInfo_cert_cmp(signer, certificate) == 0) {
            return certificate;
        }
    }
    return nullptr;
}

std::expected<void, std::string> check_usage(X509* certificate) {
    const ObjectPtr time_stamping = object(identifiers.time_stamping);
    int critical = 0;
    // Null when the extension is missing, appears twice (critical -2) or does not decode.
    const UsagePtr usage(static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(certificate, NID_ext_key_usage, &critical, nullptr)));
    bool found = false;
    for (int i = 0; usage && time_stamping && i < sk_ASN1_OBJECT_num(usage.get()); ++i) {
        found = found || OBJ_cmp(sk_ASN1_OBJECT_value(usage.get(), i), time_stamping.get()) == 0;
    }
    if (!found) {
        return refused(messages::no_time_stamping);
    }
    if (critical != 1) {
        return refused(messages::usage_not_critical);
    }
    return {};
}

// The signed attribute `dotted`, decoded with `decode`: nothing when the attribute is absent,
// a null owner when it is there but not one value of the expected form.
template <typename Ptr, typename Decode>
std::optional<Ptr> signed_attribute(CMS_SignerInfo* signer, std::string_view dotted,
                                    Decode decode) {
    const ObjectPtr type = object(dotted);
    if (!type || CMS_signed_get_attr_by_OBJ(signer, type.get(), -1) < 0) {
        return std::nullopt;
    }
    // -3: the attribute appears once, with one value.
    const auto* value = static_cast<const ASN1_STRING*>(
        CMS_signed_get0_data_by_OBJ(signer, type.get(), -3, V_ASN1_SEQUENCE));
    if (value == nullptr) {
        return Ptr();
    }
    const unsigned char* cursor = ASN1_STRING_get0_data(value);
    const long length = ASN1_STRING_length(value);
    Ptr decoded(decode(nullptr, &cursor, length));
    if (decoded && cursor != ASN1_STRING_get0_data(value) + length) {
        return Ptr();
    }
    return decoded;
}

// The ESS attribute's identifiers: the first names the signer's certificate, the others
// certificates of its chain (`chain` lists the signer's first).
std::expected<void, std::string> check_signing_certificate(CMS_SignerInfo* signer,
                                                           const STACK_OF(X509) * chain) {
    const auto v1 =
        signed_attribute<EssPtr>(signer, identifiers.signing_certificate, d2i_ESS_SIGNING_CERT);
    const auto v2 = signed_attribute<EssV2Ptr>(signer, identifiers.signing_certificate_v2,
                                               d2i_ESS_SIGNING_CERT_V2);
    if (!v1 && !v2) {
        return refused(messages::no_signing_certificate);
    }
    if ((v1 && !*v1) || (v2 && !*v2) ||
        OSSL_ESS_check_signing_certs(v1 ? v1->get() : nullptr, v2 ? v2->get() : nullptr, chain,
                                     1) != 1) {
        return refused(messages::other_certificate);
    }
    return {};
}

// The certificate's chain to one of `roots`, for time-stamp signing, today.
std::expected<void, std::string> check_chain(X509* certificate, STACK_OF(X509) * untrusted,
                                             const STACK_OF(X509) * roots) {
    const StorePtr store(X509_STORE_new());
    const StoreContextPtr context(X509_STORE_CTX_new());
    if (!store || !context) {
        return refused(messages::unchecked);
    }
    for (int i = 0; i < sk_X509_num(roots); ++i) {
        if (X509_STORE_add_cert(store.get(), sk_X509_value(roots, i)) != 1) {
            return refused(messages::unchecked);
        }
    }
    if (X509_STORE_CTX_init(context.get(), store.get(), certificate, untrusted) != 1 ||
        X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_TIMESTAMP_SIGN) != 1) {
        return refused(messages::unchecked);
    }
    if (X509_verify_cert(context.get()) != 1) {
        return messages::failure(
            messages::untrusted_authority,
            X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
    }
    return {};
}

} // namespace

std::expected<void, std::string> check_token(std::span<const std::uint8_t> token,
                                             std::span<const std::vector<std::uint8_t>> roots) {
    const openssl::DiscardErrors discard_errors;
    if (token.size() > static_cast<std::size_t>(LONG_MAX)) {
        return refused(messages::invalid_reply);
    }
    const unsigned char* cursor = token.data();
    const CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(token.size())));
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        return refused(messages::invalid_reply);
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (sk_CMS_SignerInfo_num(signers) != 1) {
        return refused(messages::one_signer);
    }
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    const CertificatesPtr carried(CMS_get1_certs(cms.get()));
    X509* certificate = signer_certificate(signer, carried.get());
    if (certificate == nullptr) {
        return refused(messages::no_certificate);
    }
    // The signature over the signed attributes, and their message digest over the TSTInfo,
    // with the certificate the token carries; whether to trust it is the chain's question.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr,
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        return refused(messages::bad_signature);
    }
    if (auto usage = check_usage(certificate); !usage) {
        return usage;
    }
    // The signer's certificate first, then the others the token carries and the roots: the
    // certificates the ESS identifiers after the first may name.
    const CertificatesPtr trusted(sk_X509_new_null());
    const ListPtr chain(sk_X509_new_null());
    if (!trusted || !chain || sk_X509_push(chain.get(), certificate) <= 0) {
        return refused(messages::unchecked);
    }
    for (const auto& der : roots) {
        openssl::X509Ptr root = openssl::decode_certificate(der.data(), der.size());
        if (!root || sk_X509_push(trusted.get(), root.get()) <= 0) {
            return refused(messages::unchecked);
        }
        (void)root.release();
    }
    for (STACK_OF(X509) * more : {carried.get(), trusted.get()}) {
        for (int i = 0; i < sk_X509_num(more); ++i) {
            X509* other = sk_X509_value(more, i);
            if (other != certificate && sk_X509_push(chain.get(), other) <= 0) {
                return refused(messages::unchecked);
            }
        }
    }
    if (auto named = check_signing_certificate(signer, chain.get()); !named) {
        return named;
    }
    if (!roots.empty()) {
        return check_chain(certificate, carried.get(), trusted.get());
    }
    return {};
}

} // namespace chancela::timestamp
