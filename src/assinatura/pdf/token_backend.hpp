#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assinatura/pdf/document.hpp"
#include "assinatura/token/session.hpp"

namespace chancela::pdf {

// sign_pdf_document with the token as the signing step: the key `key` of the open, logged-in
// `session` signs the digest (sign_digest_with_token; its "Erro ao assinar: {}" passes through).
std::expected<std::string, std::string>
sign_pdf_document(PdfDocument& document, const token::TokenSession& session, CK_OBJECT_HANDLE key,
                  std::span<const std::uint8_t> certificate);

} // namespace chancela::pdf

namespace chancela {

// A PDF the token signed: the signed file in Base64 and the signing certificate (DER).
struct TokenSignedPdf {
    std::string pdf;
    std::vector<std::uint8_t> certificado;
};

// The sign_pdf back end: finds a PKCS#11 module among `modules`, copies the PIN setting, opens a
// signing context, loads the PDF, finds the certificate of serial `serial` and its key, and
// returns the signed PDF in Base64 with the certificate, or the first failing step's text. Progress
// lines go to standard error. One token flow at a time per process: a module's state is
// process-wide. Every path releases the session (after a logout only on success), then the context,
// the document and the PIN copy. `pdf_base64` is dropped once decoded.
std::expected<TokenSignedPdf, std::string>
assinar_pdf_com_serial_token(std::span<const std::filesystem::path> modules,
                             std::string_view serial, std::string pdf_base64);

// The same with the service's module list (token::service_pkcs11_modules).
std::expected<TokenSignedPdf, std::string> assinar_pdf_com_serial_token(std::string_view serial,
                                                                        std::string pdf_base64);

} // namespace chancela
