#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "comum/secret.hpp"
#include "settings/settings.hpp"

namespace chancela::token {

// A PIN text in pages that stay out of core dumps and swap and are overwritten with zeros before
// they are freed (SecretText). Move-only; copies are made explicitly with copy().
using PinToken = SecretText;

// The request's own copy of the `pin_token` setting. The setting is read once per process, at
// the first call: the environment variable CHANCELA_PIN_TOKEN, else the PIN of the per-user
// config.json (settings::take_user_pin). The variable is then removed from the environment and
// its bytes overwritten, so that the setting is the one long-lived copy of the PIN. Without a
// setting the error is a Portuguese text naming both places. A refusal by a token
// (refuse_pin_token) changes nothing here: the PIN stays good for the other tokens.
std::expected<PinToken, std::string> copy_pin_token();

// The token with `identity` (TokenInfo::identity) refused the configured PIN: C_Login answered
// CKR_PIN_INCORRECT, CKR_PIN_INVALID or CKR_PIN_LEN_RANGE. Until the process restarts the PIN is
// never offered to that token again, since a card with a retry counter would lock after a few
// requests; the lookup asks pin_refused_by before each login. The set of refusing tokens is one
// for the process and safe to use from any thread.
void refuse_pin_token(std::string_view identity);
bool pin_refused_by(std::string_view identity);

// The setting from its sources: `variable` (the environment's value, if set and not empty) wins,
// else what config.json gave (`file`, settings::Settings::pin), whose error stands as it is.
// Neither: the text naming both places.
std::expected<PinToken, std::string> read_pin_token(std::optional<std::string_view> variable,
                                                    settings::FilePin file);

} // namespace chancela::token
