#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assinatura/token/pin_token.hpp"
#include "assinatura/token/session.hpp"
#include "comum/openssl.hpp"

namespace chancela::token {

// The certificate found on a token and its private key, with the session that found them: open
// and logged in as the user. The caller owns the session (log out, then release it).
struct TokenKeyMatch {
    TokenSession session;
    CK_OBJECT_HANDLE key;
    std::vector<std::uint8_t> certificate; // DER, the CKA_VALUE of the certificate object
    openssl::X509Ptr decoded;              // OpenSSL's reading of it, made to match its serial
};

// Walks the slots with a token, in the module's order, and searches each token's certificates
// without logging in, for the first whose serial text matches `serial`. Only the token holding it
// is then offered `pin`, and its private key of equal CKA_ID is searched after the login. A token
// whose certificates stay hidden until a login is not logged in to find them, so a certificate
// there ends as "Certificado com esse serial não encontrado." The PIN is not offered to a token
// whose PIN is locked or on its final try, nor to one that refused it before (refuse_pin_token);
// each of those has its own text. Progress lines go to standard error. Other errors: the token
// layer's text (a failing call in any slot ends the walk) and "Chave privada correspondente não
// encontrada."; every session opened is released on those paths. The module stays the caller's.
std::expected<TokenKeyMatch, std::string>
buscar_certificado_e_chave(const Module& module, const PinToken& pin, std::string_view serial);

// The DER of the certificate buscar_certificado_e_chave would find for `serial`, searched the same
// way and never logging in; nothing when none matches or a token call fails.
std::optional<std::vector<std::uint8_t>> find_certificate_der(const Module& module,
                                                              std::string_view serial);

// The RSA PKCS #1 v1.5 signature (CKM_RSA_PKCS over the SHA-256 DigestInfo) of `digest` with
// `key`, on a session that is open and logged in. Neither logs in nor out. Error:
// "Erro ao assinar: {}" with the token layer's text.
std::expected<std::vector<std::uint8_t>, std::string>
sign_digest_with_token(const TokenSession& session, CK_OBJECT_HANDLE key,
                       std::span<const std::uint8_t, 32> digest);

} // namespace chancela::token
