#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "comum/seal_placement.hpp"
#include "comum/signature_profile.hpp"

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
};

// Why take_pdf_request turns a body away: it does not read as a request (the fault and where it
// was found, as take_sign_request tells it), or it does and an option has a value the route does
// not take (the option's own Portuguese text).
struct PdfRequestFault {
    enum class Kind { malformed, option_refused };
    Kind kind;
    std::string text;
};

// Reads a whole body as one SignRequest. The error describes the fault and where it was found
// ("missing field `frase` at line 1 column 17").
std::expected<SignRequest, std::string> parse_sign_request(std::string_view body);

// parse_sign_request, taking the body: a frase that stands in it unescaped becomes the request's
// frase in the body's own buffer, without a copy.
std::expected<SignRequest, std::string> take_sign_request(std::string body);

// The members of the object form that /sign_pdf reads besides "serial" and "frase"; each may
// stand once.
inline constexpr std::array<std::string_view, 2> pdf_option_keys = {"perfil", "aparencia"};

// Reads a whole body as the request of /sign_pdf, with the faults and texts of
// take_sign_request (malformed); the document's text stays in the body's buffer when it stands
// in it unescaped. The options are read in the body's order, and the first whose value the
// route does not take refuses the request (option_refused).
std::expected<PdfRequest, PdfRequestFault> take_pdf_request(std::string body);

} // namespace chancela::http
