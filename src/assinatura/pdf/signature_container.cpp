#include "assinatura/pdf/signature_container.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "comum/openssl.hpp"

namespace chancela::pdf {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t sequence = 0x30;
constexpr std::uint8_t set = 0x31;
constexpr std::uint8_t integer_tag = 0x02;
constexpr std::uint8_t octet_string = 0x04;
constexpr std::uint8_t oid_tag = 0x06;
constexpr std::uint8_t ia5_string = 0x16;
constexpr std::uint8_t context_0 = 0xa0; // [0], constructed
constexpr std::uint8_t context_1 = 0xa1; // [1], constructed
constexpr std::uint8_t context_4 = 0xa4; // [4], constructed: a GeneralName's directoryName

// Object identifiers, DER encoded with their tag and length.
constexpr std::uint8_t oid_signed_data[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                            0xf7, 0x0d, 0x01, 0x07, 0x02};
constexpr std::uint8_t oid_data[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                     0xf7, 0x0d, 0x01, 0x07, 0x01};
constexpr std::uint8_t oid_sha256[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01};
constexpr std::uint8_t oid_rsa[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                    0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr std::uint8_t null_value[] = {0x05, 0x00};
constexpr std::uint8_t version_1[] = {integer_tag, 0x01, 0x01};

// Attribute types and the policy qualifier (RFC 5652, RFC 5035, RFC 5126).
constexpr std::string_view content_type = "1.2.840.113549.1.9.3";
constexpr std::string_view message_digest = "1.2.840.113549.1.9.4";
constexpr std::string_view signing_certificate_v2 = "1.2.840.113549.1.9.16.2.47";
constexpr std::string_view signature_policy_identifier = "1.2.840.113549.1.9.16.2.15";
constexpr std::string_view signature_time_stamp = "1.2.840.113549.1.9.16.2.14";
constexpr std::string_view policy_uri_qualifier = "1.2.840.113549.1.9.16.5.1";

// One DER element: tag, definite length, the parts one after the other.
Bytes element(std::uint8_t tag, std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::size_t length = 0;
    for (const auto& part : parts) {
        length += part.size();
    }
    Bytes out{tag};
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        Bytes digits;
        for (std::size_t n = length; n != 0; n >>= 8) {
            digits.insert(digits.begin(), static_cast<std::uint8_t>(n & 0xff));
        }
        out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
        out.insert(out.end(), digits.begin(), digits.end());
    }
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The DER of a dotted object identifier of our own tables.
Bytes oid(std::string_view dotted) {
    std::vector<std::uint64_t> arcs{0};
    for (const char c : dotted) {
        if (c == '.') {
            arcs.push_back(0);
        } else {
            arcs.back() = arcs.back() * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    arcs[1] += arcs[0] * 40; // the first two arcs share the first subidentifier
    Bytes body;
    for (std::size_t i = 1; i < arcs.size(); ++i) {
        Bytes digits{static_cast<std::uint8_t>(arcs[i] & 0x7f)};
        for (std::uint64_t n = arcs[i] >> 7; n != 0; n >>= 7) {
            digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | (n & 0x7f)));
        }
        body.insert(body.end(), digits.begin(), digits.end());
    }
    return element(oid_tag, {body});
}

// A SET OF in DER: its elements in ascending order of their encodings, a shorter one compared as
// if padded with zero bytes (X.690, 11.6).
Bytes der_set(std::vector<Bytes> elements) {
    std::ranges::sort(elements, [](const Bytes& a, const Bytes& b) {
        const std::size_t common = std::min(a.size(), b.size());
        const auto differ =
            std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
        if (differ.first != a.begin() + static_cast<std::ptrdiff_t>(common)) {
            return *differ.first < *differ.second;
        }
        // One is a prefix of the other: the shorter reads on as zeros.
        const Bytes& longer = a.size() < b.size() ? b : a;
        const bool rest_zero = std::all_of(longer.begin() + static_cast<std::ptrdiff_t>(common),
                                           longer.end(), [](std::uint8_t x) { return x == 0; });
        return !rest_zero && a.size() < b.size();
    });
    Bytes content;
    for (const Bytes& e : elements) {
        content.insert(content.end(), e.begin(), e.end());
    }
    return element(set, {content});
}

// Attribute ::= SEQUENCE { attrType OBJECT IDENTIFIER, attrValues SET OF AttributeValue }, with
// one value.
Bytes attribute(std::string_view type, std::span<const std::uint8_t> value) {
    return element(sequence, {oid(type), element(set, {value})});
}

template <typename T, int (*Encode)(const T*, unsigned char**)> Bytes encoded(const T* value) {
    const openssl::DiscardErrors discard_errors;
    unsigned char* der = nullptr;
    const int size = Encode(value, &der);
    if (size <= 0) {
        return {};
    }
    openssl::Owned<unsigned char> owner(der);
    return Bytes(der, der + size);
}

} // namespace

std::expected<SignerId, std::string> signer_id(const SignerCertificate& certificate) {
    openssl::X509Ptr decoded;
    const X509* x509 = certificate.decoded;
    if (x509 == nullptr) {
        decoded = openssl::decode_certificate(certificate.der.data(), certificate.der.size());
        x509 = decoded.get();
    }
    if (x509 == nullptr) {
        return std::unexpected("Erro ao montar a assinatura: certificado inválido");
    }
    SignerId id{encoded<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(x509)),
                encoded<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(x509))};
    if (id.issuer.empty() || id.serial.empty()) {
        return std::unexpected("Erro ao montar a assinatura: certificado inválido");
    }
    return id;
}

std::vector<std::uint8_t> cades_signed_attributes(const SignerCertificate& certificate,
                                                  const SignerId& signer, const Sha256& covered,
                                                  const SignaturePolicy* policy) {
    const auto certificate_hash = sha256(certificate.der);
    if (!certificate_hash) {
        return {};
    }
    const Bytes sha256_id = element(sequence, {oid_sha256});
    const Bytes hash(certificate_hash->begin(), certificate_hash->end());
    // ESSCertIDv2 ::= SEQUENCE { certHash, issuerSerial SEQUENCE { GeneralNames, serial } }
    const Bytes issuer_serial = element(
        sequence, {element(sequence, {element(context_4, {signer.issuer})}), signer.serial});
    const Bytes cert_id = element(sequence, {element(octet_string, {hash}), issuer_serial});
    std::vector<Bytes> attributes{
        attribute(content_type, oid_data),
        attribute(message_digest, element(octet_string, {covered})),
        attribute(signing_certificate_v2, element(sequence, {element(sequence, {cert_id})})),
    };
    if (policy != nullptr) {
        const Bytes uri(policy->uri.begin(), policy->uri.end());
        const Bytes qualifier =
            element(sequence, {oid(policy_uri_qualifier), element(ia5_string, {uri})});
        attributes.push_back(attribute(
            signature_policy_identifier,
            element(sequence,
                    {oid(policy->oid),
                     element(sequence, {sha256_id, element(octet_string, {policy->hash})}),
                     element(sequence, {qualifier})})));
    }
    return der_set(std::move(attributes));
}

std::expected<std::vector<std::uint8_t>, std::string>
build_signature_container(const SignerCertificate& certificate,
                          std::span<const std::uint8_t> signature, const CadesParts* cades) {
    const auto signer = signer_id(certificate);
    if (!signer) {
        return std::unexpected(signer.error());
    }
    // The default form keeps the NULL parameters it has always had.
    const Bytes sha256 =
        cades ? element(sequence, {oid_sha256}) : element(sequence, {oid_sha256, null_value});
    const Bytes rsa = element(sequence, {oid_rsa, null_value});
    Bytes signed_attributes;
    Bytes unsigned_attributes;
    if (cades != nullptr) {
        // [0] IMPLICIT: the SET OF that was signed, under the context tag.
        signed_attributes.assign(cades->signed_attributes.begin(), cades->signed_attributes.end());
        if (!signed_attributes.empty()) {
            signed_attributes[0] = context_0;
        }
        if (!cades->time_stamp_token.empty()) {
            unsigned_attributes =
                element(context_1, {attribute(signature_time_stamp, cades->time_stamp_token)});
        }
    }
    const Bytes signer_info =
        element(sequence,
                {version_1, element(sequence, {signer->issuer, signer->serial}), sha256,
                 signed_attributes, rsa, element(octet_string, {signature}), unsigned_attributes});
    const Bytes signed_data =
        element(sequence, {version_1, element(set, {sha256}), element(sequence, {oid_data}),
                           element(context_0, {certificate.der}), element(set, {signer_info})});
    return element(sequence, {oid_signed_data, element(context_0, {signed_data})});
}

} // namespace chancela::pdf
