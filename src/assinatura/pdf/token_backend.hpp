#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assinatura/pdf/document.hpp"
#include "assinatura/pdf/sign_document.hpp"
#include "assinatura/pdf/signature_container.hpp"
#include "assinatura/token/session.hpp"
#include "comum/outcome.hpp"

namespace chancela::pdf {

// sign_pdf_document with the token as the signing step: the key `key` of the open, logged-in
// `session` signs the digest (sign_digest_with_token; its "Erro ao assinar: {}" passes through).
std::expected<SignedFile, std::string>
sign_pdf_document(PdfDocument& document, const token::TokenSession& session, CK_OBJECT_HANDLE key,
                  const SignerCertificate& certificate, const SigningOptions& options = {},
                  const std::optional<PlacedSeal>& placed = std::nullopt);

} // namespace chancela::pdf

namespace chancela {

// The sign_pdf flow: finds a PKCS#11 module among `modules`, copies the PIN setting, loads
// and initialises it, loads the PDF, finds the certificate of serial `serial` and its key, and
// signs in the form `options` ask for. A form with a time-stamp and no authority fails before
// anything else, with the options' text. The result is the signed PDF in Base64, or the first
// failing step's text; the evidence holds the posted file's SHA-256 whenever its text decodes,
// whether the flow then fails or not, and once signed the signed file's SHA-256 and the
// certificate. Progress lines go to standard error. Every path releases the session (logged out
// unless a token call failed), then the module, the document and the PIN copy. `pdf_base64` is
// decoded in its own buffer. A module's state is process-wide: run one flow at a time
// (TokenPdfBackend does).
Outcome<std::string> assinar_pdf_com_serial_token(std::span<const std::filesystem::path> modules,
                                                  std::string_view serial, std::string pdf_base64,
                                                  const pdf::SigningOptions& options = {});

// The same flow for a posted file decoded already (decode_posted_file), or the text of why it
// does not decode, told where the file is loaded.
Outcome<std::string> assinar_pdf_com_serial_token(std::span<const std::filesystem::path> modules,
                                                  std::string_view serial,
                                                  std::expected<PostedFile, std::string> posted,
                                                  const pdf::SigningOptions& options = {});

// The same flow for a PDF posted into the scratch file `file`, `digest` being a SHA-256 context
// that has read its bytes (its digest is the evidence's posted digest): the file is read in
// pieces, never whole in memory, and never read again to be digested. The result is the signed
// update: the signed file is `file` followed by it. Same steps, texts and evidence.
Outcome<pdf::SignedUpdate>
assinar_pdf_com_serial_token(std::span<const std::filesystem::path> modules,
                             std::string_view serial, const sistema::ScratchFile& file,
                             openssl::MdCtxPtr digest, const pdf::SigningOptions& options = {});

// The sign_pdf back end as the service holds it: its module list, and the lock that lets one
// token flow run at a time (C_Initialize and C_Finalize act on a module for the whole process).
class TokenPdfBackend {
public:
    explicit TokenPdfBackend(std::vector<std::filesystem::path> modules)
        : modules_(std::move(modules)) {}

    Outcome<std::string> operator()(std::string_view serial, std::string pdf_base64,
                                    const pdf::SigningOptions& options = {}) {
        const std::lock_guard lock(flow_);
        return assinar_pdf_com_serial_token(modules_, serial, std::move(pdf_base64), options);
    }
    Outcome<std::string> operator()(std::string_view serial,
                                    std::expected<PostedFile, std::string> posted,
                                    const pdf::SigningOptions& options = {}) {
        const std::lock_guard lock(flow_);
        return assinar_pdf_com_serial_token(modules_, serial, std::move(posted), options);
    }

    Outcome<pdf::SignedUpdate> operator()(std::string_view serial, const sistema::ScratchFile& file,
                                          openssl::MdCtxPtr digest,
                                          const pdf::SigningOptions& options = {}) {
        const std::lock_guard lock(flow_);
        return assinar_pdf_com_serial_token(modules_, serial, file, std::move(digest), options);
    }

    // The DER of the certificate a signature for `serial` would use (token::find_certificate_der on
    // the module the flow would load); nothing when there is none or it cannot be read.
    std::optional<std::vector<std::uint8_t>> certificate_der_for(std::string_view serial);

private:
    std::vector<std::filesystem::path> modules_;
    std::mutex flow_;
};

} // namespace chancela
