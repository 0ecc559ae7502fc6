#include "assinatura/pdf/token_backend.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include "assinatura/pdf/placed_seal.hpp"
#include "assinatura/pdf/signature_format.hpp"
#include "assinatura/token/token.hpp"
#include "comum/console.hpp"
#include "comum/openssl.hpp"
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

namespace {

// The SHA-256 a context has read so far (the context goes on unchanged); nothing without one.
std::optional<Sha256> digest_so_far(const EVP_MD_CTX* context) {
    const openssl::DiscardErrors discard_errors;
    const openssl::MdCtxPtr copy(EVP_MD_CTX_new());
    Sha256 out{};
    if (context == nullptr || !copy || EVP_MD_CTX_copy_ex(copy.get(), context) != 1 ||
        EVP_DigestFinal_ex(copy.get(), out.data(), nullptr) != 1) {
        return std::nullopt;
    }
    return out;
}

// The sign_pdf flow whatever holds the posted file: `posted_sha256` is its digest, `load` loads
// it (load_pdf_for_signing, or the text of why the file cannot be had) and `finish` makes the
// reply out of the document and its signed update.
template <typename Load, typename Finish>
auto run_flow(std::span<const std::filesystem::path> modules, std::string_view serial,
              std::optional<Sha256> posted_sha256, Load load, Finish finish,
              const pdf::SigningOptions& options)
    -> Outcome<std::invoke_result_t<Finish, pdf::PdfDocument&, pdf::SignedUpdate&>> {
    using Result = std::invoke_result_t<Finish, pdf::PdfDocument&, pdf::SignedUpdate&>;
    Evidence evidence;
    const auto failed = [&evidence](std::string error) {
        return Outcome<Result>{std::unexpected(std::move(error)), evidence};
    };
    // The digest is known whatever fails next; a decoding fault is told where the file is loaded.
    evidence.sha256 = posted_sha256;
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
        std::expected<pdf::PdfDocument, std::string> loaded = load();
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
    const pdf::DigestSigner on_token = [&](std::span<const std::uint8_t, 32> digest) {
        return token::sign_digest_with_token(match->session, match->key, digest);
    };
    auto signed_update = pdf::sign_pdf_update(
        *document, on_token, {match->certificate, match->decoded.get()}, options, seal);
    if (!signed_update) {
        return failed(std::move(signed_update.error()));
    }
    evidence.signed_pdf_sha256 = signed_update->sha256;
    evidence.certificate = certificate_names(match->decoded.get());
    return {finish(*document, *signed_update), std::move(evidence)};
}

} // namespace

Outcome<std::string> assinar_pdf_com_serial_token(std::span<const std::filesystem::path> modules,
                                                  std::string_view serial,
                                                  std::expected<PostedFile, std::string> posted,
                                                  const pdf::SigningOptions& options) {
    const auto load = [&posted]() -> std::expected<pdf::PdfDocument, std::string> {
        if (!posted) {
            return std::unexpected(std::move(posted.error()));
        }
        // The text's buffer becomes the document's: the bytes were decoded into it.
        return pdf::load_pdf_for_signing(std::move(*posted));
    };
    const auto in_base64 = [](pdf::PdfDocument& document, pdf::SignedUpdate& signed_update) {
        return std::move(pdf::signed_file_of(document, signed_update).base64);
    };
    return run_flow(modules, serial, posted ? posted->sha256() : std::nullopt, load, in_base64,
                    options);
}

Outcome<pdf::SignedUpdate>
assinar_pdf_com_serial_token(std::span<const std::filesystem::path> modules,
                             std::string_view serial, const sistema::ScratchFile& file,
                             openssl::MdCtxPtr digest, const pdf::SigningOptions& options) {
    const auto posted_sha256 = digest_so_far(digest.get());
    const auto load = [&] { return pdf::load_pdf_for_signing(file, std::move(digest)); };
    const auto as_is = [](pdf::PdfDocument&, pdf::SignedUpdate& signed_update) {
        return std::move(signed_update);
    };
    return run_flow(modules, serial, posted_sha256, load, as_is, options);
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
