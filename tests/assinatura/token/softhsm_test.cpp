#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "assinatura/token/token.hpp"
#include "settings/settings.hpp"
#include "support/process.hpp"
#include "token_test_support.hpp"

namespace chancela::test {
namespace {

const std::filesystem::path softhsm_module = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* serial_text = "0A1B2C3D4E5F60718293";
constexpr const char* not_found = "Certificado com esse serial não encontrado.";

std::filesystem::path find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

// A SoftHSM of its own for each test: a token folder under the build tree, its own
// SOFTHSM2_CONF, and one RSA key with its certificate in files, ready to be put on a token.
class SoftHsmFolder : public ::testing::Test {
protected:
    void SetUp() override {
        init_ = find_program("softhsm2-util");
        tool_ = find_program("pkcs11-tool");
        if (!std::filesystem::exists(softhsm_module) || init_.empty() || tool_.empty()) {
            GTEST_SKIP() << "SoftHSM 2 and pkcs11-tool are needed (scripts/install-deps)";
        }
        std::filesystem::create_directories(std::filesystem::path(CHANCELA_BINARY_DIR) / "softhsm");
        std::string pattern =
            (std::filesystem::path(CHANCELA_BINARY_DIR) / "softhsm" / "run-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::create_directory(dir_ / "tokens");
        std::ofstream(dir_ / "softhsm2.conf")
            << "directories.tokendir = " << (dir_ / "tokens").string() << "\n"
            << "objectstore.backend = file\nlog.level = ERROR\n";
        ::setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);

        const Key key = make_key(2048);
        certificate_ = make_certificate(key.get(), serial_text);
        std::ofstream(dir_ / "key.pem") << private_key_pem(key.get());
        std::ofstream(dir_ / "cert.der", std::ios::binary)
            .write(reinterpret_cast<const char*>(certificate_.data()),
                   static_cast<std::streamsize>(certificate_.size()));
    }

    void TearDown() override {
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    // A new token in the first free slot.
    void init_token(const std::string& label, const std::string& pin) const {
        run(init_,
            {"--init-token", "--free", "--label", label, "--pin", pin, "--so-pin", "12345678"});
    }

    // The key and its certificate on the token `label`, both with CKA_ID 01; the key is private,
    // the certificate public.
    void put_identity(const std::string& label, const std::string& pin) const {
        run(init_, {"--import", (dir_ / "key.pem").string(), "--token", label, "--label", "chave",
                    "--id", "01", "--pin", pin});
        run(tool_, {"--module", softhsm_module.string(), "--token-label", label, "--login", "--pin",
                    pin, "--write-object", (dir_ / "cert.der").string(), "--type", "cert", "--id",
                    "01", "--label", "certificado"});
    }

    static void run(const std::filesystem::path& program, const std::vector<std::string>& args) {
        ChildProcess child(program.string(), args);
        const auto status = child.wait(std::chrono::seconds(60));
        ASSERT_EQ(status, 0) << program << ": " << child.err() << child.out();
    }

    // Signs a digest with the match's key and checks the RSASSA-PKCS1-v1_5 signature with SHA-256
    // against the certificate's public key, with OpenSSL. The session stays logged in.
    void expect_signature_verifies(const token::TokenKeyMatch& match) const {
        std::array<std::uint8_t, 32> digest{};
        const std::string message = "documento de teste";
        ASSERT_EQ(EVP_Digest(message.data(), message.size(), digest.data(), nullptr, EVP_sha256(),
                             nullptr),
                  1);
        auto signature = token::sign_digest_with_token(match.session, match.key, digest);
        ASSERT_TRUE(signature.has_value()) << signature.error();
        EXPECT_EQ(signature->size(), 256u);

        const unsigned char* cursor = certificate_.data();
        const openssl::X509Ptr x509(
            d2i_X509(nullptr, &cursor, static_cast<long>(certificate_.size())));
        ASSERT_NE(x509, nullptr);
        EVP_PKEY* public_key = X509_get0_pubkey(x509.get());
        const openssl::PkeyCtxPtr verify(EVP_PKEY_CTX_new(public_key, nullptr));
        ASSERT_EQ(EVP_PKEY_verify_init(verify.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(verify.get(), EVP_sha256()), 1);
        EXPECT_EQ(EVP_PKEY_verify(verify.get(), signature->data(), signature->size(), digest.data(),
                                  digest.size()),
                  1);
    }

    std::filesystem::path dir_;
    std::filesystem::path init_;
    std::filesystem::path tool_;
    std::vector<std::uint8_t> certificate_;
};

// One token, "chancela", PIN 1234, holding the identity.
class SoftHsm : public SoftHsmFolder {
protected:
    void SetUp() override {
        SoftHsmFolder::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        init_token("chancela", "1234");
        put_identity("chancela", "1234");
    }
};

TEST_F(SoftHsm, DiscoveryFindsTheModuleWithItsToken) {
    const std::vector<std::filesystem::path> modules = {dir_ / "absent.so", softhsm_module};
    auto found = token::detectar_biblioteca_pkcs11(modules);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, softhsm_module);
}

TEST_F(SoftHsm, ServiceListPassesOverModulesWithoutTokenToReachSoftHsm) {
    const auto modules = token::platform_pkcs11_modules();
    ASSERT_EQ(modules.back(), softhsm_module);
    for (const auto& vendor : modules.first(modules.size() - 2)) {
        if (std::filesystem::exists(vendor)) {
            GTEST_SKIP() << vendor << " is installed here and may see a token of its own";
        }
    }
    auto found = token::detectar_biblioteca_pkcs11(modules);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, softhsm_module);
}

TEST_F(SoftHsm, ConfiguredModulesAreProbedBeforeTheBuiltInOnes) {
    // A vendor module at a path of its own: SoftHSM under another name.
    const auto vendor = dir_ / "vendor" / "libtoken.so";
    std::filesystem::create_directory(vendor.parent_path());
    std::filesystem::copy_file(softhsm_module, vendor);
    const auto config = dir_ / "config.json";
    std::ofstream(config) << R"({"modulos_pkcs11": [")" << (dir_ / "absent.so").string()
                          << R"(", ")" << vendor.string() << R"("]})";
    ::chmod(config.c_str(), 0600);

    const auto modules =
        token::configured_then_platform_modules(settings::read_settings(config).modules);
    const auto platform = token::platform_pkcs11_modules();
    ASSERT_EQ(modules.size(), platform.size() + 2);
    EXPECT_EQ(modules[0], dir_ / "absent.so");
    EXPECT_EQ(modules[1], vendor);
    EXPECT_TRUE(std::equal(platform.begin(), platform.end(), modules.begin() + 2));

    auto found = token::detectar_biblioteca_pkcs11(modules);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, vendor)
        << "the missing entry is passed over, the built-in SoftHSM not reached";
}

TEST_F(SoftHsm, LookupFailuresReachTheCaller) {
    struct Case {
        std::string pin;
        std::string serial;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"0000", serial_text,
         "C_Login: PKCS11 error: The specified PIN is incorrect, i.e., does not match the PIN "
         "stored on the token."},
        // SoftHSM always shows one more token, not yet initialised, after the initialised ones:
        // the walk passes over it, and the serial is not found.
        {"1234", "0A1B2C3D4E5F6071829", not_found},
        // The token that refused "0000" is not offered even the right PIN until a restart.
        {"1234", serial_text,
         "O PIN configurado foi recusado pelo token e não será tentado de novo, para não bloquear "
         "o token: corrija \"pin_token\" no arquivo config.json do usuário (ou a variável "
         "CHANCELA_PIN_TOKEN) e reinicie o chancela."},
    };
    for (const Case& c : cases) {
        auto module = token::inicializar_pkcs11(softhsm_module);
        ASSERT_TRUE(module.has_value()) << module.error();
        auto match = token::buscar_certificado_e_chave(*module, token::PinToken(c.pin), c.serial);
        ASSERT_FALSE(match.has_value());
        EXPECT_EQ(match.error(), c.error);
    }
}

TEST_F(SoftHsm, LowercaseSerialFindsTheKeyWhoseSignatureVerifies) {
    auto path = token::detectar_biblioteca_pkcs11(std::vector{softhsm_module});
    ASSERT_TRUE(path.has_value()) << path.error();
    auto module = token::inicializar_pkcs11(*path);
    ASSERT_TRUE(module.has_value()) << module.error();
    auto match =
        token::buscar_certificado_e_chave(*module, token::PinToken("1234"), "0a1b2c3d4e5f60718293");
    ASSERT_TRUE(match.has_value()) << match.error();
    EXPECT_EQ(match->certificate, certificate_);
    expect_signature_verifies(*match);
    EXPECT_TRUE(token::logout(match->session).has_value());
}

// The label in a token's identity: its first 32 bytes, without the blank padding.
std::string label_of(const std::string& identity) {
    std::string label = identity.substr(0, 32);
    label.erase(label.find_last_not_of(' ') + 1);
    return label;
}

// Two tokens with PINs of their own, "um" (1111) and "dois" (2222), and the identity on one of
// them: the one the module lists first in one case, the second in the other. The configured PIN
// is that of the identity's token; the other token must never be offered it. SoftHSM marks a
// token CKF_USER_PIN_COUNT_LOW after one wrong login, which tells whether it was.
TEST_F(SoftHsmFolder, OnlyTheTokenHoldingTheCertificateIsOfferedThePin) {
    const std::map<std::string, std::string> pins = {{"um", "1111"}, {"dois", "2222"}};
    for (const std::size_t position : {0u, 1u}) {
        SCOPED_TRACE(position == 0 ? "identity on the first token" : "on the second");
        std::filesystem::remove_all(dir_ / "tokens");
        std::filesystem::create_directory(dir_ / "tokens");
        init_token("um", pins.at("um"));
        init_token("dois", pins.at("dois"));

        // The two tokens in the module's order (SoftHSM lists an uninitialised one after them).
        std::vector<std::pair<CK_SLOT_ID, std::string>> listed;
        {
            auto module = token::load_module(softhsm_module);
            ASSERT_TRUE(module.has_value()) << module.error().text();
            auto slots = token::slots_with_token(*module);
            ASSERT_TRUE(slots.has_value()) << slots.error().text();
            for (const CK_SLOT_ID slot : *slots) {
                auto info = token::token_info(*module, slot);
                ASSERT_TRUE(info.has_value()) << info.error().text();
                if (pins.contains(label_of(info->identity))) {
                    listed.emplace_back(slot, label_of(info->identity));
                }
            }
        }
        ASSERT_EQ(listed.size(), 2u);
        const std::string& holder = listed[position].second;
        const CK_SLOT_ID other_slot = listed[1 - position].first;
        const std::string& other = listed[1 - position].second;
        put_identity(holder, pins.at(holder));

        auto module = token::inicializar_pkcs11(softhsm_module);
        ASSERT_TRUE(module.has_value()) << module.error();
        const token::PinToken pin(pins.at(holder));
        const auto other_flags = [&] {
            auto info = token::token_info(*module, other_slot);
            if (!info) {
                ADD_FAILURE() << info.error().text();
                return CK_FLAGS{0};
            }
            EXPECT_EQ(label_of(info->identity), other);
            return info->flags;
        };
        {
            auto match = token::buscar_certificado_e_chave(*module, pin, serial_text);
            ASSERT_TRUE(match.has_value()) << match.error();
            expect_signature_verifies(*match);
        }
        // An unknown serial: both tokens are searched without a login, the uninitialised one is
        // passed over, and the serial is not found.
        auto unknown = token::buscar_certificado_e_chave(*module, pin, "0A1B2C3D4E5F6071829");
        ASSERT_FALSE(unknown.has_value());
        EXPECT_EQ(unknown.error(), not_found);
        EXPECT_EQ(other_flags() & CKF_USER_PIN_COUNT_LOW, 0u) << other << " was offered the PIN";
        {
            auto again = token::buscar_certificado_e_chave(*module, pin, serial_text);
            ASSERT_TRUE(again.has_value()) << again.error();
            EXPECT_EQ(again->certificate, certificate_);
        }

        // The evidence holds: one wrong login is what marks the other token.
        auto session = token::open_session(*module, other_slot);
        ASSERT_TRUE(session.has_value()) << session.error().text();
        EXPECT_FALSE(token::login_user(*session, pin.text()).has_value());
        EXPECT_NE(other_flags() & CKF_USER_PIN_COUNT_LOW, 0u);
    }
}

} // namespace
} // namespace chancela::test
