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

const std::string not_found =
    "Certificado com esse serial não encontrado no Windows Certificate Store";

// A store with a certificate whose serial needs DER's leading zero (00 9F 11) behind another one.
class ChallengeSigning : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        store_.add_pem("a-outro", outro_, true);
        store_.add_pkcs12("titular", titular_);
    }

    struct Outcome {
        StoreSignature result;
        std::vector<std::string> out;
        std::vector<std::string> err;
    };
    static Outcome sign(const std::string& serial, const std::string& frase) {
        StoreSignature result;
        const Printed printed =
            printed_by([&] { result = assinar_frase_com_serial_windows(serial, frase); });
        return {std::move(result), lines_of(printed.out), lines_of(printed.err)};
    }

    const Identity outro_ = make_identity({.common_name = "OUTRO:1", .serial = "0A1B"});
    const Identity titular_ =
        make_identity({.common_name = "TITULAR:12345678901", .serial = "9F11"});
};

// Whether `part` appears in `lines` as consecutive lines.
bool contains(const std::vector<std::string>& lines, const std::vector<std::string>& part) {
    return std::ranges::search(lines, part).begin() != lines.end() || part.empty();
}

TEST_F(ChallengeSigning, SignsTheSha256OfTheChallengeInTheProvidersByteOrder) {
    const std::string frase = "desafio: ação nº 7";
    const auto outcome = sign("009F11", frase);
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    const auto& [assinatura, certificado, names] = *outcome.result;
    EXPECT_TRUE(verifies(titular_.key.get(), EVP_sha256(), digest_of(EVP_sha256(), frase),
                         reversed(decoded(assinatura))));
    EXPECT_EQ(certificado, base64::encode(titular_.der()));
    EXPECT_EQ(names, (CertificateNames{"TITULAR:12345678901", "9F11"}));
    EXPECT_EQ(outcome.out,
              std::vector<std::string>{"=== INICIO assinar_frase_com_serial_windows ==="});
    EXPECT_EQ(outcome.err, challenge_lines("009F11", frase, {"0a1b", "009f11"}, assinatura));
}

TEST_F(ChallengeSigning, FallsBackToSha1AndToTheOtherKeySpec) {
    const struct {
        const char* name;
        standin::KeySettings key;
        const EVP_MD* md;
        std::vector<std::string> lines;
    } cases[] = {
        {"provider without SHA-256",
         {.provider = "Microsoft Enhanced Cryptographic Provider v1.0", .provider_type = 1},
         EVP_sha1(),
         {"Chave privada obtida, criando hash...", "SHA-256 falhou, tentando SHA-1...",
          "Hash SHA-1 criado com sucesso!", "Assinando com chave privada<<<<"}},
        {"reported AT_SIGNATURE, key in AT_KEYEXCHANGE",
         {.key_spec = 1, .reported_key_spec = 2},
         EVP_sha256(),
         {"Obtendo tamanho da assinatura...",
          "Falhou com key_spec original. Tentando fallback A1 (alt_spec)...",
          "Sucesso com alt_spec!", "AGora vai"}},
        {"reported AT_KEYEXCHANGE, key in AT_SIGNATURE",
         {.key_spec = 2, .reported_key_spec = 1},
         EVP_sha256(),
         {"Falhou com key_spec original. Tentando fallback A1 (alt_spec)...",
          "Sucesso com alt_spec!"}},
        {"odd key spec: the alternative is AT_SIGNATURE",
         {.key_spec = 2, .reported_key_spec = 7},
         EVP_sha256(),
         {"Sucesso com alt_spec!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin::configure_key("titular", c.key);
        const auto outcome = sign("009f11", "abc");
        ASSERT_TRUE(outcome.result) << outcome.result.error();
        EXPECT_TRUE(verifies(titular_.key.get(), c.md, digest_of(c.md, "abc"),
                             reversed(decoded(outcome.result->assinatura))));
        EXPECT_TRUE(contains(outcome.err, c.lines));
        standin::reset();
    }
}

TEST_F(ChallengeSigning, AnEmptyChallengeIsSignedAsZeroBytes) {
    const auto outcome = sign("009f11", "");
    ASSERT_TRUE(outcome.result);
    EXPECT_TRUE(verifies(titular_.key.get(), EVP_sha256(), digest_of(EVP_sha256(), ""),
                         reversed(decoded(outcome.result->assinatura))));
}

TEST_F(ChallengeSigning, MatchesTheStoreSerialTextOrTheListedOneInEitherCase) {
    // The store serial text: every content octet of the serial's encoding counts, the sign octet
    // included. The listing's text (leading zero bytes left out, a minus sign for a negative
    // serial) matches as well, so that the serial the listing gives signs.
    const struct {
        const char* serial;
        std::vector<const char*> requests;
    } cases[] = {
        {"-0A", {"f6", "F6", "-0A", "-0a"}},
        {"0", {"00", "0"}},
        {"80", {"0080", "80"}},
        {"7F", {"7f"}},
        {"0123456789ABCDEF01", {"0123456789abcdef01"}},
    };
    for (const auto& c : cases) {
        const auto identity = make_identity({.common_name = "X:1", .serial = c.serial});
        const auto der = identity.der();
        store_.add_file(std::string("serial") + c.serial + ".der",
                        std::string(der.begin(), der.end()));
        store_.add_file(std::string("serial") + c.serial + ".key", identity.key_pem());
        for (const char* request : c.requests) {
            const auto outcome = sign(request, "x");
            ASSERT_TRUE(outcome.result) << c.serial << " " << request;
            EXPECT_EQ(outcome.result->certificado, base64::encode(der));
            EXPECT_EQ(outcome.result->names, (CertificateNames{"X:1", c.serial}));
        }
    }
    // Each signature names its own certificate for the activity record.
    const CertificateNames titular{"TITULAR:12345678901", "9F11"};
    const CertificateNames outro{"OUTRO:1", "0A1B"};
    const std::pair<const char*, CertificateNames> signers[] = {
        {"009f11", titular}, {"0a1b", outro}, {"009F11", titular},
        {"9F11", titular},   {"0A1B", outro}, {"9f11", titular},
    };
    for (const auto& [serial, names] : signers) {
        const auto outcome = sign(serial, "x");
        ASSERT_TRUE(outcome.result) << serial;
        EXPECT_EQ(outcome.result->names, names) << serial;
    }
}

TEST_F(ChallengeSigning, ReportsEachFailureWithItsText) {
    const struct {
        const char* name;
        std::function<void()> setup;
        const char* serial;
        std::string error;
        std::vector<std::string> last_lines;
    } cases[] = {
        {"a serial of neither form",
         [] {},
         "09F11",
         not_found,
         {"Certificado encontrado com serial: 0a1b", "Certificado encontrado com serial: 009f11"}},
        {"separators", [] {}, "00:9F:11", not_found, {}},
        {"blank", [] {}, "009F 11", not_found, {}},
        {"key cannot be acquired",
         [] { standin::fail({.call = Call::acquire_certificate_key, .identity = "titular"}); },
         "009f11",
         not_found,
         {"Serial corresponde! Obtendo chave privada..."}},
        {"store cannot be opened",
         [] { standin::fail({.call = Call::open_store}); },
         "009f11",
         "Erro ao abrir certificate store: Access is denied. (0x80070005)",
         {"Frase recebida : abc"}},
        {"no hash at all",
         [] { standin::fail({.call = Call::create_hash, .identity = "titular"}); },
         "009f11",
         "Erro ao criar hash: nem SHA-256 nem SHA-1 funcionaram",
         {"Chave privada obtida, criando hash...", "SHA-256 falhou, tentando SHA-1..."}},
        {"hashing fails",
         [] { standin::fail({.call = Call::hash_data, .identity = "titular"}); },
         "009f11",
         "Erro ao calcular hash",
         {"Assinando com chave privada<<<<", "Falhou ao popular hash"}},
        {"no signature size with either key spec",
         [] { standin::fail({.call = Call::sign_hash_size, .identity = "titular"}); },
         "009f11",
         "Erro ao calcular tamanho da assinatura",
         {"Obtendo tamanho da assinatura...",
          "Falhou com key_spec original. Tentando fallback A1 (alt_spec)...",
          "Falha definitiva: Certificado não permite assinatura neste provedor."}},
        {"signing fails",
         [] { standin::fail({.call = Call::sign_hash, .identity = "titular"}); },
         "009f11",
         "Erro ao assinar",
         {"AGora vai"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        const auto outcome = sign(c.serial, "abc");
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), c.error);
        ASSERT_GE(outcome.err.size(), c.last_lines.size());
        EXPECT_TRUE(std::equal(c.last_lines.rbegin(), c.last_lines.rend(), outcome.err.rbegin()));
        EXPECT_EQ(standin::live_handles().total(), 0u);
        standin::reset();
    }
}

TEST_F(ChallengeSigning, GoesOnPastAMatchWhoseKeyCannotBeAcquired) {
    const auto primeiro = make_identity({.common_name = "PRIMEIRO:1", .serial = "05"});
    const auto segundo =
        make_identity({.common_name = "SEGUNDO:2", .serial = "05", .key_bits = 1024});
    store_.add_pem("b-sem-chave", primeiro, false);
    store_.add_pkcs12("c-com-chave", segundo);
    const auto outcome = sign("05", "abc");
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    EXPECT_EQ(outcome.result->certificado, base64::encode(segundo.der()));
    // The record names the certificate that signed, not the first one whose serial matched.
    EXPECT_EQ(outcome.result->names, (CertificateNames{"SEGUNDO:2", "05"}));
    EXPECT_TRUE(verifies(segundo.key.get(), EVP_sha256(), digest_of(EVP_sha256(), "abc"),
                         reversed(decoded(outcome.result->assinatura))));
    EXPECT_TRUE(contains(outcome.err, {"Certificado encontrado com serial: 05",
                                       "Serial corresponde! Obtendo chave privada...",
                                       "Certificado encontrado com serial: 05",
                                       "Serial corresponde! Obtendo chave privada...",
                                       "Chave privada obtida, criando hash..."}));
}

} // namespace
} // namespace chancela::test
