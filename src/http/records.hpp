#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "comum/seal_placement.hpp"
#include "comum/signature_profile.hpp"
#include "utils/certificado.hpp"

namespace chancela::http {

// The body of POST /sign_challenge and /sign_bytes: a JSON object with "serial" and "frase", or an
// array of exactly these two strings. Any other member of the object is ignored.
struct SignRequest {
    std::string serial;
    std::string frase;
};

// The body of POST /sign_pdf, read once (take_pdf_request): the same object or array, whose
// "frase" is the document in Base64, and in the object form the options a caller may add.
struct PdfRequest {
    std::string serial;
    std::string pdf_base64;
    // "perfil": the signature profile; nothing, the default form. Every other member is
    // ignored, whatever its value.
    std::optional<SignatureProfile> perfil;
    // "aparencia": where the visible seal goes; nothing, an invisible signature.
    std::optional<SealPlacement> aparencia;
    // Why an option's value is refused (the route answers 400 with it in its error shape);
    // empty: every option is fine.
    std::string option_fault;
};

// Compact JSON texts of the replies: UTF-8 as is, "/" not escaped.
std::string json_string(std::string_view text);
std::string error_object(std::string_view error);
std::string signature_reply(std::string_view assinatura, std::string_view certificado);
std::string pdf_reply(std::string_view pdf_assinado);
// The same reply, built in the text's own buffer when it needs no escaping (Base64 never does).
std::string pdf_reply_in_place(std::string&& pdf_assinado);
std::string certificate_array(std::span<const Certificado> certificados);

} // namespace chancela::http
