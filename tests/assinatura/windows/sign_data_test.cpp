#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "assinatura/windows/windows.hpp"
#include "comum/base64.hpp"
#include "store_fixture.hpp"
#include "support/captured_output.hpp"
#include "support/standin_controls.hpp"

namespace chancela::test {
namespace {

using standin::Call;

class DataSigning : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        store_.add_file("a-lixo.der", "não é certificado");
        store_.add_pkcs12("titular", titular_);
    }

    struct Outcome {
        StoreSignature result;
        std::vector<std::string> err;
    };
    static Outcome sign(const std::string& serial, const std::string& frase) {
        StoreSignature result;
        const std::string printed =
            stderr_of([&] { result = assinar_dados_com_serial_windows(serial, frase); });
        return {std::move(result), lines_of(printed)};
    }

    const Identity titular_ =
        make_identity({.common_name = "TITULAR:12345678901", .serial = "9F11"});
    const std::vector<std::uint8_t> digest_ = digest_of(EVP_sha256(), "documento");
    const std::string frase_ = base64::encode(digest_);
};

TEST_F(DataSigning, SignsTheGivenDigestBigEndian) {
    const auto outcome = sign("9f11", frase_);
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    const auto& [assinatura, certificado, names] = *outcome.result;
    EXPECT_EQ(assinatura.size(), 344u);
    EXPECT_TRUE(verifies(titular_.key.get(), EVP_sha256(), digest_, decoded(assinatura)));
    EXPECT_EQ(certificado, base64::encode(titular_.der()));
    EXPECT_EQ(names, (CertificateNames{"TITULAR:12345678901", "9F11"}));
    const std::vector<std::string> expected = {
        "Usando Windows Certificate Store...",     "Abrindo certificate store...",
        "Certificado encontrado com serial: 9F11", "Obtendo chave privada do certificado...",
        "Preparando dados para assinatura...",     "Assinando dados...",
        "Assinatura concluída com sucesso!",
    };
    EXPECT_EQ(outcome.err, expected);
}

TEST_F(DataSigning, TakesExactlyOneSha256Digest) {
    const auto of_size = [&](std::size_t size) {
        auto data = digest_;
        data.resize(size, 0x5A);
        return base64::encode(data);
    };
    const struct {
        std::size_t size;
        std::string error;
    } cases[] = {
        {31, "Hash SHA-256 incompleto: são necessários 32 bytes, foram recebidos 31"},
        {33, "Hash SHA-256 longo demais: são necessários exatamente 32 bytes, foram recebidos 33"},
        {64, "Hash SHA-256 longo demais: são necessários exatamente 32 bytes, foram recebidos 64"},
        {1'400'000,
         "Hash SHA-256 longo demais: são necessários exatamente 32 bytes, foram recebidos 1400000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        standin::start_trace();
        const auto outcome = sign("9F11", of_size(c.size));
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), c.error);
        // Refused before the store is opened.
        EXPECT_EQ(standin::take_trace(), std::vector<std::string>{});
    }
    const auto exact = sign("9F11", of_size(32));
    ASSERT_TRUE(exact.result) << exact.result.error();
    EXPECT_TRUE(
        verifies(titular_.key.get(), EVP_sha256(), digest_, decoded(exact.result->assinatura)));
}

TEST_F(DataSigning, OpensTheContainerAgainThroughTheAesProviderWhenItsOwnMakesNoSha256) {
    standin::configure_key(
        "titular", {.provider = "Microsoft Base Cryptographic Provider v1.0", .provider_type = 1});
    standin::start_trace();
    const auto outcome = sign("9F11", frase_);
    const auto calls = standin::take_trace();
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    EXPECT_TRUE(
        verifies(titular_.key.get(), EVP_sha256(), digest_, decoded(outcome.result->assinatura)));
    const std::vector<std::string> fallback = {"CryptAcquireContextW", "CryptCreateHash",
                                               "CryptReleaseContext",  "CryptAcquireContextW",
                                               "CryptCreateHash",      "CryptSetHashParam"};
    EXPECT_NE(std::ranges::search(calls, fallback).begin(), calls.end());
}

TEST_F(DataSigning, MakesThePlatformCallsInOrder) {
    const std::vector<std::string> head = {"CertOpenSystemStoreW", "CertEnumCertificatesInStore",
                                           "CertEnumCertificatesInStore"};
    const std::vector<std::string> tail = {"CertGetCertificateContextProperty",
                                           "CertGetCertificateContextProperty",
                                           "SetForegroundWindow",
                                           "BringWindowToTop",
                                           "Sleep",
                                           "CryptAcquireContextW",
                                           "CryptCreateHash",
                                           "CryptSetHashParam",
                                           "SetForegroundWindow",
                                           "BringWindowToTop",
                                           "CryptSignHashW",
                                           "CryptSignHashW",
                                           "CryptDestroyHash",
                                           "CryptReleaseContext",
                                           "CertFreeCertificateContext",
                                           "CertCloseStore"};
    const struct {
        const char* name;
        HWND foreground;
        std::vector<std::string> windows;
    } cases[] = {
        {"no foreground window", nullptr, {"GetForegroundWindow", "GetDesktopWindow"}},
        {"a foreground window",
         reinterpret_cast<HWND>(std::uintptr_t{0x4242}),
         {"GetForegroundWindow", "SetForegroundWindow", "SetWindowPos", "SetWindowPos"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin::set_foreground_window(c.foreground);
        standin::start_trace();
        EXPECT_TRUE(sign("9F11", frase_).result);
        std::vector<std::string> expected = head;
        expected.insert(expected.end(), c.windows.begin(), c.windows.end());
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(standin::take_trace(), expected);
    }
}

TEST_F(DataSigning, ReportsEachFailureWithItsText) {
    const auto fail = [](Call call, DWORD argument = 0) {
        return [=] { standin::fail({.call = call, .identity = "titular", .argument = argument}); };
    };
    const std::string frase = base64::encode(digest_of(EVP_sha256(), "x"));
    const struct {
        const char* name;
        std::function<void()> setup;
        std::string serial;
        std::string frase;
        std::string error;
    } cases[] = {
        {"line break in the digest", [] {}, "9F11", frase.substr(0, 20) + "\n" + frase.substr(20),
         "Erro ao decodificar Base64: Invalid symbol 10, offset 20."},
        {"blank in the digest", [] {}, "9F11", " " + frase,
         "Erro ao decodificar Base64: Invalid symbol 32, offset 0."},
        {"digest without its fill", [] {}, "9F11", frase.substr(0, frase.size() - 1),
         "Erro ao decodificar Base64: Invalid padding"},
        {"digest shorter than SHA-256", [] {}, "9F11", base64::encode(std::string_view("curto")),
         "Hash SHA-256 incompleto: são necessários 32 bytes, foram recebidos 5"},
        {"store cannot be opened", [] { standin::fail({.call = Call::open_store}); }, "9F11", frase,
         "Falha ao abrir o certificate store: Access is denied. (0x80070005)"},
        {"store form of the serial", [] {}, "009F11", frase,
         "Certificado com serial 009F11 não encontrado"},
        {"separators", [] {}, "9F:11", frase, "Certificado com serial 9F:11 não encontrado"},
        {"property size", fail(Call::get_property_size), "9F11", frase,
         "Erro ao obter tamanho da propriedade: Cannot find object or property. (0x80092004)"},
        {"property", fail(Call::get_property), "9F11", frase,
         "Erro ao obter propriedade: Cannot find object or property. (0x80092004)"},
        {"container cannot be opened", fail(Call::acquire_context), "9F11", frase,
         "Falha ao acessar o provedor criptográfico"},
        {"key outside the CryptoAPI providers",
         [] {
             standin::configure_key("titular",
                                    {.provider = "Cartão Inteligente KSP", .provider_type = 0});
         },
         "9F11", frase, "Falha ao acessar o provedor criptográfico"},
        {"no SHA-256 hash in any provider", fail(Call::create_hash, 0x800C), "9F11", frase,
         "Falha ao criar hash object"},
        {"fallback provider cannot open the container",
         [] {
             standin::configure_key(
                 "titular",
                 {.provider = "Microsoft Base Cryptographic Provider v1.0", .provider_type = 1});
             standin::fail({.call = Call::acquire_context, .identity = "titular", .argument = 24});
         },
         "9F11", frase, "Falha ao criar hash object"},
        {"hash value refused", fail(Call::set_hash_param), "9F11", frase,
         "Falha ao definir valor do hash"},
        {"signature size", fail(Call::sign_hash_size), "9F11", frase,
         "Falha ao obter tamanho da assinatura"},
        {"signature", fail(Call::sign_hash), "9F11", frase, "Falha ao assinar os dados"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        const auto outcome = sign(c.serial, c.frase);
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), c.error);
        EXPECT_EQ(standin::live_handles().total(), 0u);
        standin::reset();
    }
}

TEST_F(DataSigning, UsesOnlyTheFirstCertificateWithTheSerial) {
    store_.add_pem("0-sem-chave", make_identity({.common_name = "PRIMEIRO:1", .serial = "9F11"}),
                   false);
    const auto outcome = sign("9F11", frase_);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(),
              "Erro ao obter tamanho da propriedade: Cannot find object or property. (0x80092004)");
    EXPECT_EQ(outcome.err.back(), "Obtendo chave privada do certificado...");
}

} // namespace
} // namespace chancela::test
