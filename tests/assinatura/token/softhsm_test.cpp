#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "assinatura/token/token.hpp"
#include "support/process.hpp"
#include "token_test_support.hpp"

namespace chancela::test {
namespace {

const std::filesystem::path softhsm_module = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* serial_text = "0A1B2C3D4E5F60718293";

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

// A SoftHSM token of its own for each test: a token folder under the build tree, its own
// SOFTHSM2_CONF, and one RSA key with its certificate (CKA_ID 01), PIN 1234.
class SoftHsm : public ::testing::Test {
protected:
    void SetUp() override {
        const auto init = find_program("softhsm2-util");
        const auto tool = find_program("pkcs11-tool");
        if (!std::filesystem::exists(softhsm_module) || init.empty() || tool.empty()) {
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

        run(init, {"--init-token", "--free", "--label", "chancela", "--pin", "1234", "--so-pin",
                   "12345678"});
        run(init, {"--import", (dir_ / "key.pem").string(), "--token", "chancela", "--label",
                   "chave", "--id", "01", "--pin", "1234"});
        run(tool, {"--module", softhsm_module.string(), "--token-label", "chancela", "--login",
                   "--pin", "1234", "--write-object", (dir_ / "cert.der").string(), "--type",
                   "cert", "--id", "01", "--label", "certificado"});
    }

    void TearDown() override {
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    static void run(const std::filesystem::path& program, const std::vector<std::string>& args) {
        ChildProcess child(program.string(), args);
        const auto status = child.wait(std::chrono::seconds(60));
        ASSERT_EQ(status, 0) << program << ": " << child.err() << child.out();
    }

    std::filesystem::path dir_;
    std::vector<std::uint8_t> certificate_;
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

    const auto modules = token::configured_then_platform_modules(config);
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
        // SoftHSM always shows one more token, not yet initialised, after the initialised ones.
        // The walk goes on to it when the first holds no match, and its failure ends the walk.
        {"1234", "0A1B2C3D4E5F6071829",
         "C_OpenSession: PKCS11 error: The Cryptoki library and/or slot does not recognize the "
         "token in the slot."},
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

    std::array<std::uint8_t, 32> digest{};
    const std::string message = "documento de teste";
    ASSERT_EQ(
        EVP_Digest(message.data(), message.size(), digest.data(), nullptr, EVP_sha256(), nullptr),
        1);
    auto signature = token::sign_digest_with_token(match->session, match->key, digest);
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(token::logout(match->session).has_value());

    // RSASSA-PKCS1-v1_5 with SHA-256, checked by OpenSSL against the certificate's key.
    const unsigned char* cursor = certificate_.data();
    const openssl::X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(certificate_.size())));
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

} // namespace
} // namespace chancela::test
