#pragma once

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

} // namespace chancela::http
