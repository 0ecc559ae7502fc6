#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assinatura/pdf/document.hpp"
#include "assinatura/pdf/placed_seal.hpp"
#include "assinatura/pdf/signature_container.hpp"
#include "comum/digest.hpp"
#include "comum/seal_placement.hpp"
#include "comum/signature_profile.hpp"

namespace chancela::pdf {

// The signing step: the raw RSA PKCS #1 v1.5 signature of a SHA-256 digest, or an error text.
using DigestSigner = std::function<std::expected<std::vector<std::uint8_t>, std::string>(
    std::span<const std::uint8_t, 32> digest)>;

// Asks a time-stamp authority for a token over a SHA-256 digest: the token's DER (a ContentInfo),
// or an error text naming what failed.
using TimeStamper = std::function<std::expected<std::vector<std::uint8_t>, std::string>(
    std::span<const std::uint8_t, 32> imprint)>;

// The error of a profile with a time-stamp when no authority is set.
inline constexpr std::string_view no_time_stamp_authority =
    "Erro no carimbo de tempo: nenhum servidor de carimbo de tempo configurado "
    "(\"servidor_de_carimbo_de_tempo\" em config.json)";

// How a document is signed: in a profile's form (nothing: the default form), for a profile with
// a time-stamp with that authority (or the text of why there is none), and with a visible seal
// where `seal` places one (nothing: invisible).
struct SigningOptions {
    std::optional<SignatureProfile> profile;
    std::expected<TimeStamper, std::string> time_stamp =
        std::unexpected(std::string(no_time_stamp_authority));
    std::optional<SealPlacement> seal;
};

// A signed file: its Base64 text, which keeps framing_room bytes of spare room beyond it, and
// the file's SHA-256, worked out beside the covered digest without a pass of its own (nothing
// when OpenSSL could not).
struct SignedFile {
    std::string base64;
    std::optional<Sha256> sha256;
};

// A file signed as one incremental update after the posted bytes: the signed file is the posted
// file followed by `update`, which is all that is written (the posted file is never copied).
// `sha256` is the signed file's, worked out beside the covered digest (nothing when OpenSSL could
// not).
struct SignedUpdate {
    std::string update;
    std::size_t posted_size = 0;
    std::optional<Sha256> sha256;
};

// Signs a loaded document: adds the signature objects in the options' form, writes one
// incremental update in memory, fills the /ByteRange, digests the two covered stretches by
// carrying on a copy of the posted bytes' digest over the update (never reading the posted bytes
// again), has `sign` sign the digest (in a CAdES form, the digest of the
// signed attributes over it), asks the time-stamp authority for a token over the SHA-256 of the
// signature where the form has one, builds the container with `certificate` (DER) and writes it
// as lower-case hexadecimal over the placeholder. Returns the signed update and prints "PDF
// assinado com sucesso!" to standard error. The document is left signed: it takes no other
// signature.
// With a seal in the options, `placed` is where place_seal put it in this document when the
// caller asked already (the token flow does, before the token is opened); without it the seal is
// placed here.
// Errors: those of place_seal, add_signature_objects, `sign` and the authority unchanged, the
// options' text when a time-stamp is due and there is no authority, "Erro ao gerar PDF
// temporário: {}", "Placeholder não encontrado no PDF", "Assinatura muito grande para o
// placeholder".
std::expected<SignedUpdate, std::string>
sign_pdf_update(PdfDocument& document, const DigestSigner& sign,
                const SignerCertificate& certificate, const SigningOptions& options = {},
                const std::optional<PlacedSeal>& placed = std::nullopt);

// sign_pdf_update for a document held in memory, the signed file put together after the posted
// bytes in their buffer and returned in Base64 (signed_file_of). The document is spent
// afterwards.
std::expected<SignedFile, std::string>
sign_pdf_document(PdfDocument& document, const DigestSigner& sign,
                  const SignerCertificate& certificate, const SigningOptions& options = {},
                  const std::optional<PlacedSeal>& placed = std::nullopt);

// The signed file of a document held in memory: its posted bytes followed by `signed_update`, in
// Base64. The document is spent afterwards.
SignedFile signed_file_of(PdfDocument& document, const SignedUpdate& signed_update);

// Room left beyond a signed file's Base64 text: enough for a reply to wrap it in a JSON member
// in place.
inline constexpr std::size_t framing_room = 64;

} // namespace chancela::pdf
