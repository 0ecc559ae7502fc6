#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "assinatura/token/pin_token.hpp"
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
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        ::chmod(file.c_str(), mode);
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
        auto pin = token::read_pin_token(c.variable, file);
        ASSERT_TRUE(pin.has_value()) << pin.error();
        EXPECT_EQ(pin->text(), c.pin);
    }
}

TEST_F(PinSetting, FileLargerThanTheParsingBuffersIsReadWhole) {
    // Past a few KiB the parser spills from its buffers on the stack into heap blocks.
    const std::string pin(6000, '7');
    std::string modules;
    std::vector<std::filesystem::path> expected;
    for (int i = 0; i < 200; ++i) {
        expected.emplace_back("/opt/token-" + std::to_string(i) + "/libpkcs11.so");
        modules += (i == 0 ? "\"" : ", \"") + expected.back().string() + "\"";
    }
    const auto file =
        config(R"({"nota": ")" + std::string(20000, 'x') + R"(", "modulos_pkcs11": [)" + modules +
               R"(], "pin_token": ")" + pin + R"("})");
    auto read = token::read_pin_token(std::nullopt, file);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->text(), pin);
    EXPECT_EQ(token::read_pkcs11_modules(file), expected);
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
        auto pin = token::read_pin_token(std::nullopt, file);
        ASSERT_FALSE(pin.has_value());
        EXPECT_EQ(pin.error(), c.error);
    }
    auto no_home = token::read_pin_token(std::nullopt, std::nullopt);
    ASSERT_FALSE(no_home.has_value());
    EXPECT_EQ(no_home.error(), missing);
}

TEST_F(PinSetting, ModuleListTakesTheTextsOfModulosPkcs11InOrder) {
    using Paths = std::vector<std::filesystem::path>;
    struct Case {
        std::string name;
        std::optional<std::string> content;
        mode_t mode;
        Paths modules;
    };
    const std::vector<Case> cases = {
        {"texts in order, others passed over",
         R"({"pin_token": "1234", "modulos_pkcs11": ["/opt/b.so", 3, "", null, "/opt/token ç/a.so"]})",
         0600, Paths{"/opt/b.so", "/opt/token ç/a.so"}},
        {"no file", std::nullopt, 0600, Paths{}},
        {"no list", R"({"pin_token": "1234"})", 0600, Paths{}},
        {"not an array", R"({"modulos_pkcs11": "/opt/a.so"})", 0600, Paths{}},
        {"not JSON", R"({"modulos_pkcs11": ["/opt/a.so"])", 0600, Paths{}},
        {"readable by others", R"({"modulos_pkcs11": ["/opt/a.so"]})", 0644, Paths{}},
        {"writable by others", R"({"modulos_pkcs11": ["/opt/a.so"]})", 0602, Paths{}},
        {"writable by the group", R"({"modulos_pkcs11": ["/opt/a.so"]})", 0620, Paths{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() / "config.json");
        const auto file = c.content ? config(*c.content, c.mode) : dir.path() / "config.json";
        EXPECT_EQ(token::read_pkcs11_modules(file), c.modules);
    }
    EXPECT_EQ(token::read_pkcs11_modules(std::nullopt), Paths{});

    // The list sits beside the PIN without changing how the PIN is read.
    auto pin = token::read_pin_token(std::nullopt, config(cases.front().content.value()));
    ASSERT_TRUE(pin.has_value()) << pin.error();
    EXPECT_EQ(pin->text(), "1234");
}

TEST_F(PinSetting, OriginListTellsAbsentFromValidFromInvalid) {
    using State = origin::AllowList::State;
    struct Case {
        std::string name;
        std::optional<std::string> content;
        mode_t mode;
        State state;
        std::vector<std::string> hosts; // of a valid list
        std::string reason;             // part of an invalid one's reason
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, 0600, State::absent, {}, ""},
        {"no key", R"({"pin_token": "1234", "modulos_pkcs11": []})", 0600, State::absent, {}, ""},
        {"a list",
         R"({"origens_permitidas": ["https://assinador.exemplo.gov.br", "http://localhost:3000",)"
         R"( "https://*.Exemplo.org"]})",
         0600,
         State::list,
         {"assinador.exemplo.gov.br", "localhost", "exemplo.org"},
         ""},
        {"an empty list", R"({"origens_permitidas": []})", 0600, State::list, {}, ""},
        {"not an array",
         R"({"origens_permitidas": "https://a.example"})",
         0600,
         State::invalid,
         {},
         "deve ser uma lista de origens em texto"},
        {"null",
         R"({"origens_permitidas": null})",
         0600,
         State::invalid,
         {},
         "deve ser uma lista de origens em texto"},
        {"an entry not a text",
         R"({"origens_permitidas": ["https://a.example", 1]})",
         0600,
         State::invalid,
         {},
         "deve ser uma lista de origens em texto"},
        {"an entry with a path",
         R"({"origens_permitidas": ["https://a.example/"]})",
         0600,
         State::invalid,
         {},
         "\"https://a.example/\" não é uma origem"},
        {"the text null",
         R"({"origens_permitidas": ["null"]})",
         0600,
         State::invalid,
         {},
         "\"null\" não é uma origem"},
        {"not JSON",
         R"({"origens_permitidas": ["https://a.example"])",
         0600,
         State::invalid,
         {},
         "não é um objeto JSON"},
        {"readable by others",
         R"({"origens_permitidas": ["https://a.example"]})",
         0644,
         State::invalid,
         {},
         "pode ser lido por outros usuários"},
        {"writable by the group",
         R"({"origens_permitidas": ["https://a.example"]})",
         0620,
         State::invalid,
         {},
         "pode ser alterado por outros usuários"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() / "config.json");
        const auto file = c.content ? config(*c.content, c.mode) : dir.path() / "config.json";
        const auto allowed = token::read_allowed_origins(file);
        EXPECT_EQ(allowed.state, c.state);
        std::vector<std::string> hosts;
        for (const auto& entry : allowed.entries) {
            hosts.push_back(entry.host);
        }
        EXPECT_EQ(hosts, c.hosts);
        if (c.state == State::invalid) {
            EXPECT_NE(allowed.reason.find(c.reason), std::string::npos) << allowed.reason;
        } else {
            EXPECT_EQ(allowed.reason, "");
        }
    }
    EXPECT_EQ(token::read_allowed_origins(std::nullopt).state, State::absent);
}

TEST_F(PinSetting, ConfigurationFileFollowsXdgConfigHome) {
    ::setenv("HOME", "/usuarios/titular", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(token::user_config_path(), "/usuarios/titular/.config/chancela/config.json");
    ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
    EXPECT_EQ(token::user_config_path(), "/srv/config/chancela/config.json");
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

} // namespace
} // namespace chancela::test
