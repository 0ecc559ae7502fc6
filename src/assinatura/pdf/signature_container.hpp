#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "assinatura/pdf/signature_format.hpp"
#include "comum/digest.hpp"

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

// The signer's names as a SignerInfo and a signing-certificate-v2 attribute give them: the DER of
// the certificate's issuer Name and of its serialNumber INTEGER.
struct SignerId {
    std::vector<std::uint8_t> issuer;
    std::vector<std::uint8_t> serial;
};

// Reads the issuer and serial of the certificate. Error: "Erro ao montar a assinatura:
// certificado inválido" for a certificate that does not decode.
std::expected<SignerId, std::string> signer_id(const SignerCertificate& certificate);

// The signed attributes of a CAdES signature, DER as the SET OF that is digested and signed:
// content-type (id-data), message-digest (`covered`, the SHA-256 of the covered bytes),
// signing-certificate-v2 (one ESSCertIDv2: the SHA-256 of the certificate's DER, the hash
// algorithm left out since SHA-256 is its default, and the issuer and serial) and, with a
// policy, signature-policy-identifier (its OID, its hash under a SHA-256 AlgorithmIdentifier
// without parameters, and one SPuri qualifier). No signing-time: the signing time is the
// dictionary's /M. Empty when OpenSSL cannot digest (out of memory).
std::vector<std::uint8_t> cades_signed_attributes(const SignerCertificate& certificate,
                                                  const SignerId& signer, const Sha256& covered,
                                                  const SignaturePolicy* policy);

// What a CAdES SignerInfo holds besides the signature: the signed attributes as
// cades_signed_attributes gave them, and an RFC 3161 time-stamp token (a ContentInfo's DER) that
// becomes the one unsigned attribute, signature-time-stamp; empty: none.
struct CadesParts {
    std::span<const std::uint8_t> signed_attributes;
    std::span<const std::uint8_t> time_stamp_token;
};

// The detached signature written into /Contents: a DER ContentInfo of type signedData
// (1.2.840.113549.1.7.2) holding the signer's certificate (its bytes unchanged) and one SignerInfo
// (the certificate's issuer and serial number, SHA-256, rsaEncryption, `signature` as made by the
// token); the content itself is left out. Without `cades`, the SignerInfo has no attributes;
// with it, its parts, and the SHA-256 AlgorithmIdentifiers have no parameters (RFC 5754). The
// only failure is a certificate that does not decode: "Erro ao montar a assinatura: certificado
// inválido".
std::expected<std::vector<std::uint8_t>, std::string>
build_signature_container(const SignerCertificate& certificate,
                          std::span<const std::uint8_t> signature,
                          const CadesParts* cades = nullptr);

} // namespace chancela::pdf
