#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assinatura/pdf/document.hpp"
#include "assinatura/pdf/signature_container.hpp"
#include "assinatura/token/session.hpp"

namespace chancela::pdf {

// sign_pdf_document with the token as the signing step: the key `key` of the open, logged-in
// `session` signs the digest (sign_digest_with_token; its "Erro ao assinar: {}" passes through).
std::expected<std::string, std::string>
sign_pdf_document(PdfDocument& document, const token::TokenSession& session, CK_OBJECT_HANDLE key,
                  const SignerCertificate& certificate,
                  std::optional<std::array<std::uint8_t, 32>>* signed_sha256 = nullptr);

} // namespace chancela::pdf

namespace chancela {

// A PDF the token signed: the signed file in Base64, the signing certificate (DER) and, when
// OpenSSL could work it out, the signed file's SHA-256.
struct TokenSignedPdf {
    std::string pdf;
    std::vector<std::uint8_t> certificado;
    std::optional<std::array<std::uint8_t, 32>> sha256;
};

// The sign_pdf flow: finds a PKCS#11 module among `modules`, copies the PIN setting, loads
// and initialises it, loads the PDF, finds the certificate of serial `serial` and its key, and
// returns the signed PDF in Base64 with the certificate, or the first failing step's text. Progress
// lines go to standard error. Every path releases the session (logged out unless a token call
// failed), then the module, the document and the PIN copy. `pdf_base64` is decoded in its own
// buffer. With `posted_sha256`, that receives the posted file's SHA-256 whenever its text decodes,
// whether the flow then fails or not.
// A module's state is process-wide: run one flow at a time (TokenPdfBackend does).
std::expected<TokenSignedPdf, std::string>
assinar_pdf_com_serial_token(std::span<const std::filesystem::path> modules,
                             std::string_view serial, std::string pdf_base64,
                             std::optional<std::array<std::uint8_t, 32>>* posted_sha256 = nullptr);

// The sign_pdf back end as the service holds it: its module list, and the lock that lets one
// token flow run at a time (C_Initialize and C_Finalize act on a module for the whole process).
class TokenPdfBackend {
public:
    explicit TokenPdfBackend(std::vector<std::filesystem::path> modules)
        : modules_(std::move(modules)) {}

    std::expected<TokenSignedPdf, std::string>
    operator()(std::string_view serial, std::string pdf_base64,
               std::optional<std::array<std::uint8_t, 32>>* posted_sha256 = nullptr) {
        const std::lock_guard lock(flow_);
        return assinar_pdf_com_serial_token(modules_, serial, std::move(pdf_base64), posted_sha256);
    }

private:
    std::vector<std::filesystem::path> modules_;
    std::mutex flow_;
};

} // namespace chancela
