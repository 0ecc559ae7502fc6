#include "assinatura/pdf/token_backend.hpp"

#include <optional>
#include <utility>

#include "assinatura/pdf/placed_seal.hpp"
#include "assinatura/pdf/signature_format.hpp"
#include "assinatura/token/token.hpp"
#include "comum/console.hpp"
#include "utils/certificado.hpp"

namespace chancela::pdf {

std::expected<SignedFile, std::string>
sign_pdf_document(PdfDocument& document, const token::TokenSession& session, CK_OBJECT_HANDLE key,
                  const SignerCertificate& certificate, const SigningOptions& options,
                  const std::optional<PlacedSeal>& placed) {
    const DigestSigner on_token = [&](std::span<const std::uint8_t, 32> digest) {
        return token::sign_digest_with_token(session, key, digest);
    };
    return sign_pdf_document(document, on_token, certificate, options, placed);
}

} // namespace chancela::pdf

namespace chancela {

Outcome<std::string> assinar_pdf_com_serial_token(std::span<const std::filesystem::path> modules,
                                                  std::string_view serial, std::string pdf_base64,
                                                  const pdf::SigningOptions& options) {
    return assinar_pdf_com_serial_token(modules, serial,
                                        pdf::decode_posted_file(std::move(pdf_base64)), options);
}

Outcome<std::string> assinar_pdf_com_serial_token(std::span<const std::filesystem::path> modules,
                                                  std::string_view serial,
                                                  std::expected<PostedFile, std::string> posted,
                                                  const pdf::SigningOptions& options) {
    Evidence evidence;
    const auto failed = [&evidence](std::string error) {
        return Outcome<std::string>{std::unexpected(std::move(error)), evidence};
    };
    // The digest is known whatever fails next; a decoding fault is told where the file is loaded.
    if (posted) {
        evidence.sha256 = posted->sha256();
    }
    if (pdf::signature_format(options.profile).time_stamp && !options.time_stamp) {
        return failed(options.time_stamp.error());
    }
    const auto module_path = token::detectar_biblioteca_pkcs11(modules);
    if (!module_path) {
        return failed(module_path.error());
    }
    const auto pin = token::copy_pin_token();
    if (!pin) {
        return failed(pin.error());
    }
    // Declared before the module so that it is released after it.
    std::optional<pdf::PdfDocument> document;
    const auto module = token::inicializar_pkcs11(*module_path);
    if (!module) {
        return failed(module.error());
    }
    {
        if (!posted) {
            return failed(std::move(posted.error()));
        }
        // The text's buffer becomes the document's: the bytes were decoded into it.
        auto loaded = pdf::load_pdf_for_signing(std::move(*posted));
        if (!loaded) {
            return failed(loaded.error());
        }
        document.emplace(std::move(*loaded));
    }
    // The seal is placed before the token is opened, so that a seal with no place costs no PIN;
    // the signing step draws it there. Declared after the document, released before it.
    std::optional<pdf::PlacedSeal> seal;
    if (options.seal) {
        auto placed = pdf::place_seal(*document, *options.seal);
        if (!placed) {
            return failed(std::move(placed.error()));
        }
        seal = std::move(*placed);
    }
    auto match = token::buscar_certificado_e_chave(*module, *pin, serial);
    if (!match) {
        return failed(match.error());
    }
    console::err("Chave privada encontrada, assinando PDF...");
    auto signed_file =
        pdf::sign_pdf_document(*document, match->session, match->key,
                               {match->certificate, match->decoded.get()}, options, seal);
    if (!signed_file) {
        return failed(std::move(signed_file.error()));
    }
    evidence.signed_pdf_sha256 = signed_file->sha256;
    evidence.certificate = certificate_names(match->decoded.get());
    return {std::move(signed_file->base64), std::move(evidence)};
}

std::optional<std::vector<std::uint8_t>>
TokenPdfBackend::certificate_der_for(std::string_view serial) {
    const std::lock_guard lock(flow_);
    const auto module_path = token::detectar_biblioteca_pkcs11(modules_);
    if (!module_path) {
        return std::nullopt;
    }
    const auto module = token::inicializar_pkcs11(*module_path);
    if (!module) {
        return std::nullopt;
    }
    return token::find_certificate_der(*module, serial);
}

} // namespace chancela
