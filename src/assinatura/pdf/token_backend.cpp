#include "assinatura/pdf/token_backend.hpp"

#include <optional>
#include <utility>

#include "assinatura/pdf/sign_document.hpp"
#include "assinatura/token/token.hpp"
#include "comum/console.hpp"
#include "comum/expected.hpp"

namespace chancela::pdf {

std::expected<std::string, std::string>
sign_pdf_document(PdfDocument& document, const token::TokenSession& session, CK_OBJECT_HANDLE key,
                  const SignerCertificate& certificate,
                  std::optional<std::array<std::uint8_t, 32>>* signed_sha256) {
    const DigestSigner on_token = [&](std::span<const std::uint8_t, 32> digest) {
        return token::sign_digest_with_token(session, key, digest);
    };
    return sign_pdf_document(document, on_token, certificate, signed_sha256);
}

} // namespace chancela::pdf

namespace chancela {

std::expected<TokenSignedPdf, std::string>
assinar_pdf_com_serial_token(std::span<const std::filesystem::path> modules,
                             std::string_view serial, std::string pdf_base64,
                             std::optional<std::array<std::uint8_t, 32>>* posted_sha256) {
    // Decoded and digested first, so that a request that fails on the token still has its
    // digest; a decoding fault is told where the file is loaded.
    auto posted = pdf::decode_posted_file(std::move(pdf_base64));
    if (posted_sha256 != nullptr && posted) {
        *posted_sha256 = posted->sha256();
    }
    const auto module_path = token::detectar_biblioteca_pkcs11(modules);
    if (!module_path) {
        return std::unexpected(module_path.error());
    }
    const auto pin = token::copy_pin_token();
    if (!pin) {
        return std::unexpected(pin.error());
    }
    // Declared before the module so that it is released after it.
    std::optional<pdf::PdfDocument> document;
    const auto module = token::inicializar_pkcs11(*module_path);
    if (!module) {
        return std::unexpected(module.error());
    }
    {
        if (!posted) {
            return std::unexpected(std::move(posted.error()));
        }
        // The text's buffer becomes the document's: the bytes were decoded into it.
        auto loaded = pdf::load_pdf_for_signing(std::move(*posted));
        if (!loaded) {
            return std::unexpected(loaded.error());
        }
        document.emplace(std::move(*loaded));
    }
    auto match = token::buscar_certificado_e_chave(*module, *pin, serial);
    if (!match) {
        return std::unexpected(match.error());
    }
    console::err("Chave privada encontrada, assinando PDF...");
    std::optional<std::array<std::uint8_t, 32>> signed_sha256;
    return transform(pdf::sign_pdf_document(*document, match->session, match->key,
                                            {match->certificate, match->decoded.get()},
                                            &signed_sha256),
                     [&](std::string signed_pdf) {
                         return TokenSignedPdf{std::move(signed_pdf), std::move(match->certificate),
                                               signed_sha256};
                     });
}

} // namespace chancela
