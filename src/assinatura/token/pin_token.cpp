#include "assinatura/token/pin_token.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "plataforma/sistema/process.hpp"

namespace chancela::token {

namespace {

constexpr std::string_view missing_setting =
    "PIN do token não configurado: defina a variável de ambiente CHANCELA_PIN_TOKEN ou "
    "\"pin_token\" no arquivo config.json do usuário.";

// CHANCELA_PIN_TOKEN's value, taken out of the environment: the variable's bytes are overwritten
// and it is removed, so that no second copy of the PIN stays in the process.
std::optional<PinToken> take_pin_variable() {
    constexpr const char* name = "CHANCELA_PIN_TOKEN";
    char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    PinToken pin(value);
    wipe(value, std::strlen(value));
    sistema::remove_environment_variable(name);
    return pin;
}

// The identities of the tokens that refused the configured PIN.
struct RefusingTokens {
    std::mutex mutex;
    std::set<std::string, std::less<>> identities;
};

RefusingTokens& refusing_tokens() {
    static RefusingTokens tokens;
    return tokens;
}

} // namespace

std::expected<PinToken, std::string> read_pin_token(std::optional<std::string_view> variable,
                                                    settings::FilePin file) {
    if (variable.has_value() && !variable->empty()) {
        return PinToken(*variable);
    }
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    if (!file->has_value()) {
        return std::unexpected(std::string(missing_setting));
    }
    return std::move(**file);
}

void refuse_pin_token(std::string_view identity) {
    RefusingTokens& tokens = refusing_tokens();
    const std::scoped_lock lock(tokens.mutex);
    tokens.identities.emplace(identity);
}

bool pin_refused_by(std::string_view identity) {
    RefusingTokens& tokens = refusing_tokens();
    const std::scoped_lock lock(tokens.mutex);
    return tokens.identities.contains(identity);
}

std::expected<PinToken, std::string> copy_pin_token() {
    // Read once, under the one-time initialisation of a function-local static. The PIN of the
    // file is taken from the process's settings even when the variable wins, so that it is not
    // kept there beside this one.
    static const std::expected<PinToken, std::string> setting = [] {
        const std::optional<PinToken> variable = take_pin_variable();
        return read_pin_token(variable ? std::optional<std::string_view>(variable->text())
                                       : std::nullopt,
                              settings::take_user_pin());
    }();
    if (!setting) {
        return std::unexpected(setting.error());
    }
    return setting->copy();
}

} // namespace chancela::token
