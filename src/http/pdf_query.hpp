#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "comum/seal_placement.hpp"
#include "comum/signature_profile.hpp"

namespace chancela::http {

// The options of POST /sign_pdf when the body is the document itself: read from the query
// string, with the meaning the members of the JSON body give them.
struct PdfFileOptions {
    std::string serial;
    // "perfil": the signature profile; nothing, the default form.
    std::optional<SignatureProfile> perfil;
    // "pagina", and with it "retangulo" (x1,y1,x2,y2): the visible seal; nothing, an invisible
    // signature.
    std::optional<SealPlacement> aparencia;
};

// Reads the query of a request target ("/sign_pdf?serial=...&pagina=-1"; the text after the
// first '?', up to a '#'), decoded as an HTML form encodes it ("%XX" escapes, '+' for a space).
// "serial" is required and not empty; "perfil", "pagina" and "retangulo" are optional,
// "retangulo" only with "pagina". Each read parameter may stand once and its value must be
// UTF-8; numbers are written without blanks. Other parameters are ignored, and a malformed "%"
// escape anywhere refuses the query. The error is the 400's text, naming the parameter.
std::expected<PdfFileOptions, std::string> read_pdf_query(std::string_view target);

} // namespace chancela::http
