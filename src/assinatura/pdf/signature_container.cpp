#include "assinatura/pdf/signature_container.hpp"

#include <initializer_list>

#include "comum/openssl.hpp"

namespace chancela::pdf {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t sequence = 0x30;
constexpr std::uint8_t set = 0x31;
constexpr std::uint8_t integer_tag = 0x02;
constexpr std::uint8_t octet_string = 0x04;
constexpr std::uint8_t context_0 = 0xa0; // [0], constructed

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

std::expected<std::vector<std::uint8_t>, std::string>
build_signature_container(const SignerCertificate& certificate,
                          std::span<const std::uint8_t> signature) {
    openssl::X509Ptr decoded;
    const X509* x509 = certificate.decoded;
    if (x509 == nullptr) {
        decoded = openssl::decode_certificate(certificate.der.data(), certificate.der.size());
        x509 = decoded.get();
    }
    if (x509 == nullptr) {
        return std::unexpected("Erro ao montar a assinatura: certificado inválido");
    }
    const Bytes issuer = encoded<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(x509));
    const Bytes serial = encoded<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(x509));
    if (issuer.empty() || serial.empty()) {
        return std::unexpected("Erro ao montar a assinatura: certificado inválido");
    }

    const Bytes sha256 = element(sequence, {oid_sha256, null_value});
    const Bytes rsa = element(sequence, {oid_rsa, null_value});
    const Bytes signer_info = element(sequence, {version_1, element(sequence, {issuer, serial}),
                                                 sha256, rsa, element(octet_string, {signature})});
    const Bytes signed_data =
        element(sequence, {version_1, element(set, {sha256}), element(sequence, {oid_data}),
                           element(context_0, {certificate.der}), element(set, {signer_info})});
    return element(sequence, {oid_signed_data, element(context_0, {signed_data})});
}

} // namespace chancela::pdf
