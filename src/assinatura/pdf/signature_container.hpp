#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace chancela::pdf {

// The signer's certificate: its DER bytes and, when the caller has it at hand, OpenSSL's reading
// of them (decoding a certificate sets up a public-key decoder, over 100 µs each time).
struct SignerCertificate {
    SignerCertificate(std::span<const std::uint8_t> der_bytes, const X509* reading = nullptr)
        : der(der_bytes), decoded(reading) {}
    SignerCertificate(const std::vector<std::uint8_t>& der_bytes, const X509* reading = nullptr)
        : der(der_bytes), decoded(reading) {}
    std::span<const std::uint8_t> der;
    const X509* decoded; // nothing: decoded from `der` where needed
};

// The detached signature written into /Contents: a DER ContentInfo of type signedData
// (1.2.840.113549.1.7.2) holding the signer's certificate (its bytes unchanged) and one SignerInfo
// (the certificate's issuer and serial number, SHA-256, rsaEncryption, `signature` as made by the
// token, no signed attributes); the content itself is left out. The only failure is a certificate
// that does not decode: "Erro ao montar a assinatura: certificado inválido".
std::expected<std::vector<std::uint8_t>, std::string>
build_signature_container(const SignerCertificate& certificate,
                          std::span<const std::uint8_t> signature);

} // namespace chancela::pdf
