#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "assinatura/token/pin_token.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace chancela::test {
namespace {

constexpr const char* missing =
    "PIN do token não configurado: defina a variável de ambiente CHANCELA_PIN_TOKEN ou "
    "\"pin_token\" no arquivo config.json do usuário.";
constexpr const char* invalid =
    "Configuração inválida: o arquivo config.json do usuário deve ser um objeto JSON com "
    "\"pin_token\" em texto.";
constexpr const char* exposed =
    "Configuração recusada: o arquivo config.json do usuário pode ser lido por outros usuários; "
    "restrinja suas permissões (chmod 600).";
constexpr const char* writable =
    "Configuração recusada: o arquivo config.json do usuário pode ser alterado por outros "
    "usuários; restrinja suas permissões (chmod 600).";

class PinSetting : public ::testing::Test {
protected:
    // Writes config.json with `content` and `mode`; returns its path.
    std::filesystem::path config(const std::string& content, mode_t mode = 0600) {
        const auto file = dir.path() / "config.json";
        write_file(file, content, mode);
        return file;
    }
    TempDir dir;
};

TEST_F(PinSetting, VariableWinsOverTheFile) {
    const auto file = config(R"({"pin_token": "4321"})");
    struct Case {
        std::optional<std::string_view> variable;
        std::string pin;
    };
    for (const Case& c : {Case{"1234", "1234"}, Case{std::nullopt, "4321"}, Case{"", "4321"}}) {
        auto pin = token::read_pin_token(c.variable, settings::read_settings(file).pin);
        ASSERT_TRUE(pin.has_value()) << pin.error();
        EXPECT_EQ(pin->text(), c.pin);
    }
}

TEST_F(PinSetting, FileProblemsHaveTheirOwnTexts) {
    struct Case {
        std::string name;
        std::optional<std::string> content;
        mode_t mode;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, 0600, missing},
        {"no pin_token", R"({"outro": 1})", 0600, missing},
        {"not JSON", "pin_token=1234", 0600, invalid},
        {"not a text", R"({"pin_token": 1234})", 0600, invalid},
        {"not an object", R"(["1234"])", 0600, invalid},
        {"readable by the group", R"({"pin_token": "1234"})", 0640, exposed},
        {"readable by others", R"({"pin_token": "1234"})", 0604, exposed},
        {"writable by the group", R"({"pin_token": "1234"})", 0620, writable},
        {"writable by others", R"({"pin_token": "1234"})", 0602, writable},
        {"readable and writable by the group", R"({"pin_token": "1234"})", 0660, exposed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() / "config.json");
        const auto file = c.content ? config(*c.content, c.mode) : dir.path() / "config.json";
        auto pin = token::read_pin_token(std::nullopt, settings::read_settings(file).pin);
        ASSERT_FALSE(pin.has_value());
        EXPECT_EQ(pin.error(), c.error);
    }
    auto no_home = token::read_pin_token(std::nullopt, settings::read_settings(std::nullopt).pin);
    ASSERT_FALSE(no_home.has_value());
    EXPECT_EQ(no_home.error(), missing);
}

TEST_F(PinSetting, ProcessLoadsTheSettingOnceAndHandsOutCopies) {
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ::setenv("CHANCELA_PIN_TOKEN", "2468", 1);
    const char* variable = std::getenv("CHANCELA_PIN_TOKEN");
    auto first = token::copy_pin_token();
    // The variable leaves the environment, its bytes overwritten (glibc never frees them).
    EXPECT_EQ(std::getenv("CHANCELA_PIN_TOKEN"), nullptr);
    EXPECT_EQ(std::string(variable, 4), std::string(4, '\0'));
    ::setenv("CHANCELA_PIN_TOKEN", "1357", 1);
    auto second = token::copy_pin_token();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->text(), "2468");
    EXPECT_NE(first->text().data(), second->text().data()) << "each request owns its copy";
    {
        auto gone = std::move(*first);
    }
    EXPECT_EQ(second->text(), "2468");
}

// With the variable set, the PIN of the file is still taken from the process's settings, so that
// no second PIN is kept beside the variable's.
TEST_F(PinSetting, TheVariableWinsAndTheFilesPinIsNotKept) {
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    std::filesystem::create_directory(dir.path() / "chancela");
    const auto file = dir.path() / "chancela" / "config.json";
    std::ofstream(file, std::ios::binary) << R"({"pin_token": "4321"})";
    ::chmod(file.c_str(), 0600);
    ::setenv("CHANCELA_PIN_TOKEN", "2468", 1);

    auto pin = token::copy_pin_token();
    ASSERT_TRUE(pin.has_value()) << pin.error();
    EXPECT_EQ(pin->text(), "2468");
    auto left = settings::take_user_pin();
    ASSERT_TRUE(left.has_value()) << left.error();
    EXPECT_FALSE(left->has_value());
}

} // namespace
} // namespace chancela::test
