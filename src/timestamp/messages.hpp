#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "comum/text.hpp"

// Every text the time-stamp client gives its caller, in one place: each names what failed and
// starts with the same words, so that the caller can show it as it is.
namespace chancela::timestamp::messages {

inline constexpr std::string_view prefix = "Erro no carimbo de tempo: ";

// The server's URL.
inline constexpr std::string_view bad_url = "endereço do servidor inválido ({}): {}";
inline constexpr std::string_view url_scheme = "o esquema deve ser http ou https";
inline constexpr std::string_view url_user = "usuário e senha no endereço não são aceitos";
inline constexpr std::string_view url_host = "falta o nome do servidor";
inline constexpr std::string_view url_port = "a porta deve ser um número de 1 a 65535";

// The exchange: the URL, then the time allowed ("15 s", "300 ms").
inline constexpr std::string_view no_answer = "servidor {} não respondeu em {}";
// The host name and the reason.
inline constexpr std::string_view unresolved = "não foi possível encontrar o servidor {}: {}";
// "host:port" and the reason.
inline constexpr std::string_view no_connection = "não foi possível conectar a {}: {}";
inline constexpr std::string_view tls_failed = "falha na conexão segura com {}: {}";
inline constexpr std::string_view exchange_failed = "falha na comunicação com {}: {}";
// OpenSSL's verdict on the server's certificate.
inline constexpr std::string_view untrusted = "certificado do servidor não confiável: {}";
inline constexpr std::string_view no_tls = "não foi possível preparar a conexão segura: {}";
inline constexpr std::string_view too_large = "a resposta do servidor passa de 1 MiB";
inline constexpr std::string_view http_status = "o servidor respondeu HTTP {}";

// The TimeStampReq and the TimeStampResp.
inline constexpr std::string_view no_query = "não foi possível montar o pedido";
inline constexpr std::string_view invalid_reply = "resposta inválida";
// The status number, its name, the failure information and the authority's own text:
// "2 rejection, badAlg: Message digest algorithm is not supported.".
inline constexpr std::string_view refused = "pedido recusado (status {})";
inline constexpr std::string_view mismatch =
    "o carimbo não corresponde ao pedido (resumo ou nonce)";
inline constexpr std::string_view unchecked = "não foi possível conferir a resposta";

// The token as a verifier sees it: what makes it one nobody should accept.
inline constexpr std::string_view one_signer = "o carimbo deve ter exatamente uma assinatura";
inline constexpr std::string_view no_certificate = "o carimbo não traz o certificado da autoridade";
inline constexpr std::string_view bad_signature = "a assinatura do carimbo não confere";
inline constexpr std::string_view no_time_stamping =
    "o certificado da autoridade não é de carimbo de tempo (falta o uso estendido timeStamping)";
inline constexpr std::string_view usage_not_critical =
    "o uso estendido timeStamping do certificado da autoridade não está marcado como crítico";
inline constexpr std::string_view no_signing_certificate =
    "o carimbo não identifica o certificado da autoridade (falta o atributo signing-certificate)";
inline constexpr std::string_view other_certificate =
    "o atributo signing-certificate do carimbo não identifica o certificado da autoridade";
// OpenSSL's verdict on the chain to the roots of "raizes_carimbo_de_tempo".
inline constexpr std::string_view untrusted_authority =
    "certificado da autoridade não confiável pelas raízes configuradas: {}";

// What the client never expects: an exception out of a library (out of memory).
inline constexpr std::string_view unforeseen = "falha inesperada: {}";

// The error result of the text `pattern` with its "{}" filled in.
template <typename... Args>
std::unexpected<std::string> failure(std::string_view pattern, const Args&... args) {
    return std::unexpected(std::string(prefix) + format(pattern, args...));
}

} // namespace chancela::timestamp::messages
