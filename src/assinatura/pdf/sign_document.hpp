#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "assinatura/pdf/document.hpp"
#include "assinatura/pdf/signature_container.hpp"

namespace chancela::pdf {

// The signing step: the raw RSA PKCS #1 v1.5 signature of a SHA-256 digest, or an error text.
using DigestSigner = std::function<std::expected<std::vector<std::uint8_t>, std::string>(
    std::span<const std::uint8_t, 32> digest)>;

// Signs a loaded document: adds the signature objects, writes the posted file followed by one
// incremental update into one buffer, fills the /ByteRange, digests the two covered stretches
// in place, has `sign` sign the digest, builds the container with `certificate` (DER) and writes
// it as lower-case hexadecimal over the placeholder. Returns the signed file in Base64 and prints
// "PDF assinado com sucesso!" to standard error. The document is spent afterwards. The Base64
// text keeps framing_room bytes of spare room beyond it. With `signed_sha256`, that receives the
// signed file's SHA-256, worked out beside the covered digest without a pass of its own (nothing
// when OpenSSL could not).
// Errors: those of add_signature_objects and of `sign` unchanged, "Erro ao gerar PDF temporário:
// {}", "Placeholder não encontrado no PDF", "Assinatura muito grande para o placeholder".
std::expected<std::string, std::string>
sign_pdf_document(PdfDocument& document, const DigestSigner& sign,
                  const SignerCertificate& certificate,
                  std::optional<std::array<std::uint8_t, 32>>* signed_sha256 = nullptr);

// Room left beyond a signed file's Base64 text: enough for a reply to wrap it in a JSON member
// in place.
inline constexpr std::size_t framing_room = 64;

} // namespace chancela::pdf
