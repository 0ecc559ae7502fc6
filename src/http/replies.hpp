#pragma once

#include <span>
#include <string>
#include <string_view>

#include "utils/certificado.hpp"

namespace chancela::http {

// Compact JSON texts of the replies: UTF-8 as is, "/" not escaped.
std::string json_string(std::string_view text);
std::string error_object(std::string_view error);
std::string signature_reply(std::string_view assinatura, std::string_view certificado);
std::string pdf_reply(std::string_view pdf_assinado);
// The same reply, built in the text's own buffer when it needs no escaping (Base64 never does).
std::string pdf_reply_in_place(std::string&& pdf_assinado);
std::string certificate_array(std::span<const Certificado> certificados);

} // namespace chancela::http
