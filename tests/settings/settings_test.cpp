#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "support/temp_dir.hpp"
#include "support/time_stamp_authority.hpp"

namespace chancela::test {
namespace {

using Paths = std::vector<std::filesystem::path>;

constexpr const char* exposed =
    "Configuração recusada: o arquivo config.json do usuário pode ser lido por outros usuários; "
    "restrinja suas permissões (chmod 600).";
constexpr const char* writable =
    "Configuração recusada: o arquivo config.json do usuário pode ser alterado por outros "
    "usuários; restrinja suas permissões (chmod 600).";
constexpr const char* all_three = R"({"pin_token": "1234", "modulos_pkcs11": ["/opt/a.so"],)"
                                  R"( "origens_permitidas": ["https://a.example"]})";

std::vector<std::string> hosts_of(const origin::AllowList& list) {
    std::vector<std::string> hosts;
    for (const auto& entry : list.entries) {
        hosts.push_back(entry.host);
    }
    return hosts;
}

class SettingsFile : public ::testing::Test {
protected:
    // Writes config.json with `content` and `mode`; returns its path.
    std::filesystem::path config(const std::string& content, mode_t mode = 0600) {
        const auto file = dir.path() / "config.json";
        write_file(file, content, mode);
        return file;
    }
    TempDir dir;
};

TEST_F(SettingsFile, FileLargerThanTheParsingBuffersIsReadWhole) {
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
    const auto read = settings::read_settings(file);
    ASSERT_TRUE(read.pin.has_value()) << read.pin.error();
    ASSERT_TRUE(read.pin->has_value());
    EXPECT_EQ((*read.pin)->text(), pin);
    EXPECT_EQ(read.modules, expected);
}

TEST_F(SettingsFile, ModuleListTakesTheTextsOfModulosPkcs11InOrder) {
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
        EXPECT_EQ(settings::read_settings(file).modules, c.modules);
    }
    EXPECT_EQ(settings::read_settings(std::nullopt).modules, Paths{});

    // The list sits beside the PIN without changing how the PIN is read.
    const auto pin = settings::read_settings(config(cases.front().content.value())).pin;
    ASSERT_TRUE(pin.has_value()) << pin.error();
    ASSERT_TRUE(pin->has_value());
    EXPECT_EQ((*pin)->text(), "1234");
}

TEST_F(SettingsFile, OriginListTellsAbsentFromValidFromInvalid) {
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
        const auto allowed = settings::read_settings(file).origins;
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
    EXPECT_EQ(settings::read_settings(std::nullopt).origins.state, State::absent);
}

TEST_F(SettingsFile, ConfigurationFileFollowsXdgConfigHome) {
    ::setenv("HOME", "/usuarios/titular", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(settings::user_config_path(), "/usuarios/titular/.config/chancela/config.json");
    ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
    EXPECT_EQ(settings::user_config_path(), "/srv/config/chancela/config.json");
}

TEST_F(SettingsFile, OneReadGivesThePinTheModulesAndTheOrigins) {
    const auto read = settings::read_settings(config(all_three));
    ASSERT_TRUE(read.pin.has_value()) << read.pin.error();
    ASSERT_TRUE(read.pin->has_value());
    EXPECT_EQ((*read.pin)->text(), "1234");
    EXPECT_EQ(read.modules, Paths{"/opt/a.so"});
    EXPECT_EQ(read.origins.state, origin::AllowList::State::list);
    EXPECT_EQ(hosts_of(read.origins), std::vector<std::string>{"a.example"});
}

// The PIN and the origin list of a file that cannot be read stand refused for one reason, and no
// module of it is probed.
TEST_F(SettingsFile, AFileThatCannotBeReadRefusesEachSettingForOneReason) {
    struct Case {
        std::string name;
        mode_t mode;
        bool folder;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"readable by the group", 0640, false, exposed},
        {"writable by others", 0602, false, writable},
        {"a folder", 0700, true,
         "Não foi possível ler o arquivo config.json do usuário: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path() / "config.json");
        auto file = dir.path() / "config.json";
        if (c.folder) {
            std::filesystem::create_directory(file);
            ::chmod(file.c_str(), c.mode);
        } else {
            file = config(all_three, c.mode);
        }
        const auto read = settings::read_settings(file);
        ASSERT_FALSE(read.pin.has_value());
        EXPECT_EQ(read.pin.error(), c.reason);
        EXPECT_EQ(read.modules, Paths{});
        EXPECT_EQ(read.origins.state, origin::AllowList::State::invalid);
        EXPECT_EQ(read.origins.reason, c.reason);
        ASSERT_FALSE(read.time_stamp_roots.has_value());
        EXPECT_EQ(read.time_stamp_roots.error(), c.reason);
    }
}

TEST_F(SettingsFile, TimeStampRootsAreTheCertificatesOfThePemFileNamed) {
    const TimeStampAuthority authority; // its CA and another root, in PEM and DER
    const auto bytes = [&](const std::string& name) {
        const std::string text = file_text(authority.file(name));
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    write_file(dir.path() / "raizes.pem",
               "Raízes de teste\n" + file_text(authority.file("other-ca.pem")) +
                   file_text(authority.file("ca.pem")),
               0644);

    EXPECT_EQ(settings::read_settings(config(all_three)).time_stamp_roots,
              settings::TimeStampRoots{});
    // A relative path is taken from config.json's folder.
    EXPECT_EQ(settings::read_settings(config(R"({"raizes_carimbo_de_tempo": "raizes.pem"})"))
                  .time_stamp_roots,
              settings::TimeStampRoots({bytes("other-ca.der"), bytes("ca.der")}));
    EXPECT_EQ(settings::read_settings(config(R"({"raizes_carimbo_de_tempo": ")" +
                                             authority.file("ca.pem").string() + R"("})"))
                  .time_stamp_roots,
              settings::TimeStampRoots({bytes("ca.der")}));
}

TEST_F(SettingsFile, TimeStampRootsThatCannotBeHadGiveTheirReason) {
    const std::string file = (dir.path() / "raizes.pem").string();
    const struct {
        std::string name;
        std::string value;   // of "raizes_carimbo_de_tempo", JSON
        std::string content; // of the file; none: no file
        mode_t mode;
        std::string reason;
    } cases[] = {
        {"not a text", "123", "", 0644,
         "Configuração inválida: \"raizes_carimbo_de_tempo\" no arquivo config.json do usuário "
         "deve ser o caminho de um arquivo PEM com os certificados das raízes."},
        {"empty", R"("")", "", 0644,
         "Configuração inválida: \"raizes_carimbo_de_tempo\" no arquivo config.json do usuário "
         "deve ser o caminho de um arquivo PEM com os certificados das raízes."},
        {"no such file", R"("raizes.pem")", "", 0644,
         "Não foi possível ler o arquivo de \"raizes_carimbo_de_tempo\" (" + file +
             "): No such file or directory"},
        {"writable by others", R"("raizes.pem")", "-----BEGIN CERTIFICATE-----\n", 0666,
         "Configuração recusada: o arquivo de \"raizes_carimbo_de_tempo\" (" + file +
             ") pode ser alterado por outros usuários; restrinja suas permissões (chmod 644)."},
        {"no certificate", R"("raizes.pem")", "-----BEGIN CERTIFICATE-----\nAAAA\n", 0644,
         "Configuração inválida: o arquivo de \"raizes_carimbo_de_tempo\" (" + file +
             ") deve trazer um ou mais certificados em PEM, até 1 MiB."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (!c.content.empty()) {
            write_file(file, c.content, c.mode);
            ::chmod(file.c_str(), c.mode); // past the umask
        }

        const auto read =
            settings::read_settings(config(R"({"raizes_carimbo_de_tempo": )" + c.value + "}"));

        ASSERT_FALSE(read.time_stamp_roots.has_value());
        EXPECT_EQ(read.time_stamp_roots.error(), c.reason);
    }
}

// The PDF body's limit is a whole number of MiB from 1 to 1024; anything else is refused with
// its reason and the default holds.
TEST_F(SettingsFile, PdfLimitTakesAWholeNumberOfMebibytesInRange) {
    const std::string refused =
        "Configuração inválida: \"limite_pdf_mb\" no arquivo config.json do usuário deve ser um "
        "número inteiro de 1 a 1024; vale o limite padrão de 100 MB.";
    const struct {
        const char* file;
        std::optional<std::uint32_t> limit; // nothing: refused
    } cases[] = {
        {"{}", 100},
        {R"({"limite_pdf_mb": 1})", 1},
        {R"({"limite_pdf_mb": 1024})", 1024},
        {R"({"limite_pdf_mb": 250.0})", 250},
        {R"({"limite_pdf_mb": 5e2})", 500},
        {R"({"limite_pdf_mb": 0})", std::nullopt},
        {R"({"limite_pdf_mb": -5})", std::nullopt},
        {R"({"limite_pdf_mb": 1025})", std::nullopt},
        {R"({"limite_pdf_mb": 18446744073709551615})", std::nullopt},
        {R"({"limite_pdf_mb": 10.5})", std::nullopt},
        {R"({"limite_pdf_mb": "200"})", std::nullopt},
        {R"({"limite_pdf_mb": null})", std::nullopt},
        {R"({"limite_pdf_mb": true})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto limit = settings::read_settings(config(c.file)).pdf_limit_mb;
        if (c.limit) {
            ASSERT_TRUE(limit.has_value()) << limit.error();
            EXPECT_EQ(*limit, *c.limit);
        } else {
            ASSERT_FALSE(limit.has_value()) << *limit;
            EXPECT_EQ(limit.error(), refused);
        }
    }
    EXPECT_EQ(settings::read_settings(std::nullopt).pdf_limit_mb, 100U);
}

TEST_F(SettingsFile, ProcessReadsItsFileOnceAndHandsThePinOverOnce) {
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    const auto file = dir.path() / "chancela" / "config.json";
    std::filesystem::create_directory(file.parent_path());
    std::ofstream(file, std::ios::binary) << all_three;
    ::chmod(file.c_str(), 0600);

    EXPECT_EQ(settings::user_modules(), Paths{"/opt/a.so"});
    // Changes made after the first read are not seen.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << R"({"pin_token": "9999", "origens_permitidas": []})";
    EXPECT_EQ(hosts_of(settings::user_origins()), std::vector<std::string>{"a.example"});

    auto pin = settings::take_user_pin();
    ASSERT_TRUE(pin.has_value()) << pin.error();
    ASSERT_TRUE(pin->has_value());
    EXPECT_EQ((*pin)->text(), "1234");
    // Handed over, the PIN is no longer kept for the process.
    auto again = settings::take_user_pin();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(settings::user_modules(), Paths{"/opt/a.so"});
}

} // namespace
} // namespace chancela::test
