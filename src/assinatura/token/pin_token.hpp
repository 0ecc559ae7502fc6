#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/origin.hpp"
#include "comum/secret.hpp"

namespace chancela::token {

// A PIN text in pages that stay out of core dumps and swap and are overwritten with zeros before
// they are freed (SecretBuffer). Move-only; copies are made explicitly with copy().
class PinToken {
public:
    explicit PinToken(std::string_view text);

    PinToken copy() const { return PinToken(text()); }
    std::string_view text() const { return buffer_.view(); }

private:
    SecretBuffer buffer_;
};

// The request's own copy of the `pin_token` setting. The setting is read once per process, at
// the first call: the environment variable CHANCELA_PIN_TOKEN, else "pin_token" in the per-user
// config.json. The variable is then removed from the environment and its bytes overwritten, so
// that the setting is the one long-lived copy of the PIN. Without a setting the error is a
// Portuguese text naming both places. A refusal by a token (refuse_pin_token) changes nothing
// here: the PIN stays good for the other tokens.
std::expected<PinToken, std::string> copy_pin_token();

// The token with `identity` (TokenInfo::identity) refused the configured PIN: C_Login answered
// CKR_PIN_INCORRECT, CKR_PIN_INVALID or CKR_PIN_LEN_RANGE. Until the process restarts the PIN is
// never offered to that token again, since a card with a retry counter would lock after a few
// requests; the lookup asks pin_refused_by before each login. The set of refusing tokens is one
// for the process and safe to use from any thread.
void refuse_pin_token(std::string_view identity);
bool pin_refused_by(std::string_view identity);

// The per-user configuration file: %APPDATA%\chancela\config.json on Windows,
// ${XDG_CONFIG_HOME:-~/.config}/chancela/config.json elsewhere; nothing without a home.
std::optional<std::filesystem::path> user_config_path();

// Reads the setting from the given sources: `variable` (the environment's value, if set) wins,
// else the "pin_token" text of `config_file`, else on Windows its "pin_token_dpapi": Base64 of the
// PIN protected with DPAPI for the current user (CryptProtectData). On POSIX a file that group or
// others may read is refused, and so is one they may write, each with its own text.
std::expected<PinToken, std::string>
read_pin_token(std::optional<std::string_view> variable,
               const std::optional<std::filesystem::path>& config_file);

// The extra PKCS#11 modules listed by the user: the texts of the "modulos_pkcs11" array of
// `config_file`, in order, read under the same rules as "pin_token". A missing, refused or
// unreadable file, a value that is not an array and entries that are not texts give nothing.
std::vector<std::filesystem::path>
read_pkcs11_modules(const std::optional<std::filesystem::path>& config_file);

// The origins the user lets call the service: the "origens_permitidas" array of `config_file`,
// read under the same rules as "pin_token". Absent without the file or the key (a file
// that does not exist, no home folder). Invalid, with the reason, when the key is not an array of
// texts or one of them is no origin (origin::parse_entry), and also when the file exists but
// cannot be read, is refused for its permissions or is no JSON object: whether it holds a list
// is then unknown, and a list the user meant to be in force must not silently lapse.
origin::AllowList read_allowed_origins(const std::optional<std::filesystem::path>& config_file);

} // namespace chancela::token
