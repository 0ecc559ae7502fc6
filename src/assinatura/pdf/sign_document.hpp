#pragma once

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
#include "comum/digest.hpp"

namespace chancela::pdf {

// The signing step: the raw RSA PKCS #1 v1.5 signature of a SHA-256 digest, or an error text.
using DigestSigner = std::function<std::expected<std::vector<std::uint8_t>, std::string>(
    std::span<const std::uint8_t, 32> digest)>;

// A signed file: its Base64 text, which keeps framing_room bytes of spare room beyond it, and
// the file's SHA-256, worked out beside the covered digest without a pass of its own (nothing
// when OpenSSL could not).
struct SignedFile {
    std::string base64;
    std::optional<Sha256> sha256;
};

// Signs a loaded document: adds the signature objects, writes the posted file followed by one
// incremental update into one buffer, fills the /ByteRange, digests the two covered stretches
// in place, has `sign` sign the digest, builds the container with `certificate` (DER) and writes
// it as lower-case hexadecimal over the placeholder. Returns the signed file and prints "PDF
// assinado com sucesso!" to standard error. The document is spent afterwards.
// Errors: those of add_signature_objects and of `sign` unchanged, "Erro ao gerar PDF temporário:
// {}", "Placeholder não encontrado no PDF", "Assinatura muito grande para o placeholder".
std::expected<SignedFile, std::string> sign_pdf_document(PdfDocument& document,
                                                         const DigestSigner& sign,
                                                         const SignerCertificate& certificate);

// Room left beyond a signed file's Base64 text: enough for a reply to wrap it in a JSON member
// in place.
inline constexpr std::size_t framing_room = 64;

} // namespace chancela::pdf
