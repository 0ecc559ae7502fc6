#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace chancela::pdf {

// The detached signature written into /Contents: a DER ContentInfo of type signedData
// (1.2.840.113549.1.7.2) holding the signer's certificate (its bytes unchanged) and one SignerInfo
// (the certificate's issuer and serial number, SHA-256, rsaEncryption, `signature` as made by the
// token, no signed attributes); the content itself is left out. The only failure is a certificate
// that does not decode: "Erro ao montar a assinatura: certificado inválido".
std::expected<std::vector<std::uint8_t>, std::string>
build_signature_container(std::span<const std::uint8_t> certificate,
                          std::span<const std::uint8_t> signature);

} // namespace chancela::pdf
