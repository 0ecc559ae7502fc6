#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "http/records.hpp"

namespace chancela::http {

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
// take_sign_request; the document's text stays in the body's buffer when it stands in it
// unescaped. A well-formed body whose option has a value the route does not take is a request
// with its option_fault.
std::expected<PdfRequest, std::string> take_pdf_request(std::string body);

} // namespace chancela::http
