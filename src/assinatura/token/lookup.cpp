#include "assinatura/token/lookup.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <openssl/x509.h>

#include "comum/console.hpp"
#include "comum/expected.hpp"
#include "comum/openssl.hpp"
#include "comum/text.hpp"
#include "utils/certificado.hpp"

namespace chancela::token {

namespace {

constexpr std::string_view certificate_not_found = "Certificado com esse serial não encontrado.";
constexpr std::string_view key_not_found = "Chave privada correspondente não encontrada.";
constexpr std::string_view pin_locked =
    "O PIN do token está bloqueado: o chancela não tenta o login. Desbloqueie o token com o "
    "programa do fabricante.";
constexpr std::string_view pin_final_try =
    "O token está na última tentativa de PIN: o chancela não tenta o login, para não bloqueá-lo. "
    "Confira o PIN com o programa do fabricante e corrija \"pin_token\" se preciso.";
constexpr std::string_view refused_pin =
    "O PIN configurado foi recusado pelo token e não será tentado de novo, para não bloquear o "
    "token: corrija \"pin_token\" no arquivo config.json do usuário (ou a variável "
    "CHANCELA_PIN_TOKEN) e reinicie o chancela.";

bool refuses_pin(CK_RV rv) {
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE;
}

// DER of a DigestInfo for SHA-256 (2.16.840.1.101.3.4.2.1, NULL parameters) up to its 32-byte
// OCTET STRING, which the digest completes.
constexpr std::array<std::uint8_t, 19> sha256_digest_info_prefix = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// A certificate object whose serial matched: its DER bytes, OpenSSL's reading of them and its
// CKA_ID.
struct MatchedCertificate {
    std::vector<std::uint8_t> der;
    openssl::X509Ptr decoded;
    std::vector<std::uint8_t> id;
};

// Searches the objects of one class; the template holds the class alone.
TokenResult<std::vector<CK_OBJECT_HANDLE>> find_class(const TokenSession& session,
                                                      CK_OBJECT_CLASS object_class) {
    const CK_ATTRIBUTE search[] = {{CKA_CLASS, &object_class, sizeof object_class}};
    return find_objects(session, search);
}

// The certificate as OpenSSL reads it when its serial text matches `serial`; null otherwise.
openssl::X509Ptr matching_certificate(const std::vector<std::uint8_t>& der,
                                      std::string_view serial) {
    const openssl::DiscardErrors discard_errors;
    openssl::X509Ptr certificate = openssl::decode_certificate(der.data(), der.size());
    if (certificate == nullptr) {
        return nullptr;
    }
    const std::optional<std::string> text = texto_serial(certificate.get());
    return text.has_value() && serial_confere(serial, *text) ? std::move(certificate) : nullptr;
}

// One certificate object: a match when it has a value and an identifier and its serial text
// matches the request; anything it lacks passes it over silently.
TokenResult<std::optional<MatchedCertificate>>
check_certificate(const TokenSession& session, CK_OBJECT_HANDLE object, std::string_view serial) {
    static constexpr CK_ATTRIBUTE_TYPE wanted[] = {CKA_VALUE, CKA_ID};
    auto attributes = read_attributes(session, object, wanted);
    if (!attributes) {
        return std::unexpected(attributes.error());
    }
    const auto* value = find_attribute(*attributes, CKA_VALUE);
    const auto* id = find_attribute(*attributes, CKA_ID);
    if (value == nullptr || id == nullptr) {
        return std::nullopt;
    }
    openssl::X509Ptr decoded = matching_certificate(*value, serial);
    if (decoded == nullptr) {
        return std::nullopt;
    }
    return MatchedCertificate{*value, std::move(decoded), *id};
}

// Logs in to the token in `slot`, whose certificate matched, unless the PIN must not be offered
// to it: a locked PIN, one with a single try left (a wrong PIN would lock it), or a token that
// refused it before. A refusal now is remembered for this token alone.
TokenResult<void> log_in(const Module& module, CK_SLOT_ID slot, TokenSession& session,
                         const PinToken& pin) {
    const auto info = token_info(module, slot);
    if (!info) {
        return std::unexpected(info.error());
    }
    if ((info->flags & CKF_USER_PIN_LOCKED) != 0) {
        return std::unexpected(TokenError::message(std::string(pin_locked)));
    }
    if ((info->flags & CKF_USER_PIN_FINAL_TRY) != 0) {
        return std::unexpected(TokenError::message(std::string(pin_final_try)));
    }
    if (pin_refused_by(info->identity)) {
        return std::unexpected(TokenError::message(std::string(refused_pin)));
    }
    console::err("Fazendo login no token...");
    auto login = login_user(session, pin.text());
    if (!login && refuses_pin(login.error().rv())) {
        refuse_pin_token(info->identity);
    }
    return login;
}

// The private key whose CKA_ID equals the certificate's. Without one the session is logged out
// and released.
TokenResult<TokenKeyMatch> find_private_key(TokenSession session, MatchedCertificate certificate) {
    console::err("Serial corresponde ao solicitado! Procurando chave privada...");
    auto keys = find_class(session, CKO_PRIVATE_KEY);
    if (!keys) {
        return std::unexpected(keys.error());
    }
    static constexpr CK_ATTRIBUTE_TYPE wanted[] = {CKA_ID};
    for (const CK_OBJECT_HANDLE key : *keys) {
        auto attributes = read_attributes(session, key, wanted);
        if (!attributes) {
            return std::unexpected(attributes.error());
        }
        const auto* id = find_attribute(*attributes, CKA_ID);
        if (id != nullptr && *id == certificate.id) {
            return TokenKeyMatch{std::move(session), key, std::move(certificate.der),
                                 std::move(certificate.decoded)};
        }
    }
    return std::unexpected(TokenError::message(std::string(key_not_found)));
}

// A slot whose token cannot be opened because there is none, or none the module knows (a reader
// holding an unrecognised card, SoftHSM's spare uninitialised slot): it holds no certificate.
bool holds_no_token(const TokenError& error) {
    return error.function() == "C_OpenSession" &&
           (error.rv() == CKR_TOKEN_NOT_PRESENT || error.rv() == CKR_TOKEN_NOT_RECOGNIZED);
}

// The first certificate whose serial matches, the slot of its token and the session that found
// it, never logged in; nothing when no token holds one.
struct FoundCertificate {
    CK_SLOT_ID slot;
    TokenSession session;
    MatchedCertificate certificate;
};

TokenResult<std::optional<FoundCertificate>> find_certificate(const Module& module,
                                                              std::string_view serial) {
    console::err("Buscando slots com token...");
    auto slots = slots_with_token(module);
    if (!slots) {
        return std::unexpected(slots.error());
    }
    for (const CK_SLOT_ID slot : *slots) {
        console::err(format("Abrindo sessão no slot {}", slot));
        auto session = open_session(module, slot);
        if (!session && holds_no_token(session.error())) {
            console::err(format("Slot {} ignorado: {}", slot, session.error().text()));
            continue;
        }
        if (!session) {
            return std::unexpected(session.error());
        }
        // The certificates are read before any login, so that only the token holding the match
        // is ever offered the PIN.
        console::err("Buscando certificados no token...");
        auto certificates = find_class(*session, CKO_CERTIFICATE);
        if (!certificates) {
            return std::unexpected(certificates.error());
        }
        for (const CK_OBJECT_HANDLE object : *certificates) {
            auto matched = check_certificate(*session, object, serial);
            if (!matched) {
                return std::unexpected(matched.error());
            }
            if (matched->has_value()) {
                return FoundCertificate{slot, std::move(*session), std::move(**matched)};
            }
        }
        // No match here: the session, never logged in, closes before the next slot is opened.
    }
    return std::nullopt;
}

TokenResult<TokenKeyMatch> find_certificate_and_key(const Module& module, const PinToken& pin,
                                                    std::string_view serial) {
    auto found = find_certificate(module, serial);
    if (!found) {
        return std::unexpected(found.error());
    }
    if (!found->has_value()) {
        return std::unexpected(TokenError::message(std::string(certificate_not_found)));
    }
    FoundCertificate& certificate = **found;
    if (auto login = log_in(module, certificate.slot, certificate.session, pin); !login) {
        return std::unexpected(login.error());
    }
    return find_private_key(std::move(certificate.session), std::move(certificate.certificate));
}

} // namespace

std::expected<TokenKeyMatch, std::string>
buscar_certificado_e_chave(const Module& module, const PinToken& pin, std::string_view serial) {
    return transform_error(find_certificate_and_key(module, pin, serial),
                           [](const TokenError& error) { return error.text(); });
}

std::optional<std::vector<std::uint8_t>> find_certificate_der(const Module& module,
                                                              std::string_view serial) {
    auto found = find_certificate(module, serial);
    if (!found || !found->has_value()) {
        return std::nullopt;
    }
    return std::move((*found)->certificate.der);
}

std::expected<std::vector<std::uint8_t>, std::string>
sign_digest_with_token(const TokenSession& session, CK_OBJECT_HANDLE key,
                       std::span<const std::uint8_t, 32> digest) {
    std::array<std::uint8_t, sha256_digest_info_prefix.size() + 32> digest_info{};
    std::ranges::copy(sha256_digest_info_prefix, digest_info.begin());
    std::ranges::copy(digest, digest_info.begin() + sha256_digest_info_prefix.size());
    const CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    return transform_error(sign(session, mechanism, key, digest_info), [](const TokenError& error) {
        return format("Erro ao assinar: {}", error.text());
    });
}

} // namespace chancela::token
