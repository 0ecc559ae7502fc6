#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "assinatura/token/pin_token.hpp"
#include "comum/base64.hpp"
#include "settings/settings.hpp"
#include "support/dpapi_support.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"

// The PIN kept in config.json protected with DPAPI for the current user ("pin_token_dpapi"),
// read back through CryptUnprotectData: the system's on Windows, the stand-in's elsewhere, whose
// user profile is the test's own folder.
namespace chancela::test {
namespace {

constexpr const char* invalid_protected =
    "Configuração inválida: \"pin_token_dpapi\" no arquivo config.json do usuário deve ser um "
    "texto em Base64.";

class ProtectedPin : public ::testing::Test {
protected:
    std::filesystem::path config(const boost::json::object& content) {
        const auto file = dir.path() / "config.json";
        write_file(file, boost::json::serialize(content));
        return file;
    }
    static std::string protect(std::string_view pin) {
        const auto text = protect_for_current_user(pin);
        EXPECT_TRUE(text.has_value()) << "CryptProtectData failed";
        return text.value_or("");
    }
    TempDir dir;
    ScopedEnvironment profile{"CHANCELA_STORE_DIR", (dir.path() / "perfil").string()};
};

TEST_F(ProtectedPin, IsReadWhenNeitherVariableNorPlainPinIsSet) {
    const std::string protected_pin = protect("2468");
    struct Case {
        std::string name;
        std::optional<std::string_view> variable;
        boost::json::object content;
        std::string pin;
    };
    const std::vector<Case> cases = {
        {"protected alone", std::nullopt, {{"pin_token_dpapi", protected_pin}}, "2468"},
        {"the plain PIN wins",
         std::nullopt,
         {{"pin_token", "4321"}, {"pin_token_dpapi", protected_pin}},
         "4321"},
        {"the variable wins", "5555", {{"pin_token_dpapi", protected_pin}}, "5555"},
    };
    for (const Case& c : cases) {
        auto pin =
            token::read_pin_token(c.variable, settings::read_settings(config(c.content)).pin);
        ASSERT_TRUE(pin.has_value()) << c.name << ": " << pin.error();
        EXPECT_EQ(pin->text(), c.pin) << c.name;
    }
}

TEST_F(ProtectedPin, ValuesThatDoNotUnprotectHaveTheirOwnTexts) {
    // A blob with one byte of its protected part changed.
    auto tampered = base64::decode(protect("2468")).value_or(std::vector<std::uint8_t>(1));
    tampered[tampered.size() - 20] ^= 0x01;
    const std::regex undecipherable(
        "Não foi possível decifrar \"pin_token_dpapi\" do arquivo config\\.json do usuário "
        "\\(0x[0-9A-F]{8}\\)\\.");
    struct Case {
        std::string name;
        boost::json::value value;
        bool base64_form; // the fixed text of a value that is no Base64 text
    };
    const std::vector<Case> cases = {
        {"not a text", 2468, true},
        {"not Base64", "não é base64", true},
        {"no DPAPI blob", "AAECAwQFBgcICQoLDA0ODw==", false},
        {"a changed blob", boost::json::string(base64::encode(tampered)), false},
    };
    for (const Case& c : cases) {
        auto pin = token::read_pin_token(
            std::nullopt, settings::read_settings(config({{"pin_token_dpapi", c.value}})).pin);
        ASSERT_FALSE(pin.has_value()) << c.name << " gave " << pin->text();
        if (c.base64_form) {
            EXPECT_EQ(pin.error(), invalid_protected) << c.name;
        } else {
            EXPECT_TRUE(std::regex_match(pin.error(), undecipherable))
                << c.name << ": " << pin.error();
        }
    }
}

} // namespace
} // namespace chancela::test
