#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>

#include "comum/digest.hpp"
#include "comum/hex.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"
#include "support/time_stamp_authority.hpp"
#include "timestamp/client.hpp"

// The time-stamp client against the test authority of tests/support/tsa-server, which signs with
// `openssl ts -reply` under a little CA that each test makes, or misbehaves as it is told.
namespace chancela::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view prefix = "Erro no carimbo de tempo: ";

// The imprint of a document of the tests.
Sha256 imprint_of(std::string_view document) {
    return sha256(document).value();
}

using Roots = std::vector<std::vector<std::uint8_t>>;

std::expected<std::vector<std::uint8_t>, std::string>
request(const std::string& url, const Sha256& imprint, std::chrono::milliseconds timeout = 10s,
        const Roots& roots = {}) {
    return timestamp::request_token(boost::urls::parse_uri(url).value(), imprint, roots, timeout);
}

// The error text of a result; a token where an error was expected shows as "(token)".
std::string error_text(const std::expected<std::vector<std::uint8_t>, std::string>& result) {
    return result ? "(token)" : result.error();
}

class TimeStampClient : public ::testing::Test {
protected:
    // The authority's CA, made once per test process.
    static void SetUpTestSuite() { authority_ = std::make_unique<TimeStampAuthority>(); }
    static void TearDownTestSuite() { authority_.reset(); }
    void TearDown() override { authority_->stop(); }

    static std::string file(const std::string& name) { return authority_->file(name).string(); }

    // Starts the authority with `options`; returns its base URL ("http://127.0.0.1:port").
    static std::string start(std::vector<std::string> options = {}, bool tls = false) {
        return authority_->start(std::move(options), tls);
    }

    // Whether `openssl ts -verify` accepts the token over `imprint`, trusting the test CA only.
    static bool verifies(const std::vector<std::uint8_t>& token, const Sha256& imprint) {
        const std::string failure = authority_->verify(token, {imprint.begin(), imprint.end()});
        EXPECT_TRUE(failure.empty() || failure.find("Verification: FAILED") != std::string::npos)
            << failure;
        return failure.empty();
    }

    static inline std::unique_ptr<TimeStampAuthority> authority_;
};

TEST_F(TimeStampClient, GrantedTokenVerifiesForTheImprint) {
    const std::string url = start({"--path", "/carimbo?perfil=1"});
    const Sha256 imprint = imprint_of("documento");

    const auto token = request(url + "/carimbo?perfil=1", imprint);

    ASSERT_TRUE(token.has_value()) << token.error();
    // certReq: the token carries the authority's certificate, which -verify needs besides the CA.
    EXPECT_TRUE(verifies(*token, imprint));
    const Sha256 other = imprint_of("outro documento");
    EXPECT_FALSE(verifies(*token, other));
}

TEST_F(TimeStampClient, TokenBytesAreTheOnesTheAuthoritySent) {
    // The authority writes the token's length in five bytes (BER, not DER): a token encoded
    // again would start 30 82.
    const std::string url = start({"--misbehave", "long-length"});

    const auto token = request(url + "/", imprint_of("documento"));

    ASSERT_TRUE(token.has_value()) << token.error();
    ASSERT_GE(token->size(), 3u);
    EXPECT_EQ(hex(std::span(*token).first(3)), "308400");
}

struct Misbehaviour {
    const char* name;
    std::vector<std::string> options;
    std::string path;
    std::string error; // after the prefix
};

void PrintTo(const Misbehaviour& misbehaviour, std::ostream* out) {
    *out << misbehaviour.name;
}

class TimeStampMisbehaviour : public TimeStampClient,
                              public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(TimeStampMisbehaviour, GivesItsText) {
    const std::string url = start(GetParam().options);

    const auto token = request(url + GetParam().path, imprint_of("documento"));

    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(), std::string(prefix) + GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TimeStampMisbehaviour,
    ::testing::Values(
        Misbehaviour{"Refusal",
                     {"--misbehave", "refuse"},
                     "/",
                     "pedido recusado (status 2 rejection, badAlg: Message digest algorithm is not "
                     "supported.)"},
        Misbehaviour{"Http500", {"--misbehave", "http-500"}, "/", "o servidor respondeu HTTP 500"},
        Misbehaviour{"OtherPath", {"--path", "/carimbo"}, "/", "o servidor respondeu HTTP 404"},
        Misbehaviour{"Garbage", {"--misbehave", "garbage"}, "/", "resposta inválida"},
        Misbehaviour{"BytesAfterTheReply", {"--misbehave", "trailing"}, "", "resposta inválida"},
        Misbehaviour{
            "TooLarge", {"--misbehave", "huge"}, "/", "a resposta do servidor passa de 1 MiB"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(TimeStampClient, ReplyToAnotherQueryDoesNotMatch) {
    const std::string url = start({"--misbehave", "replay"}) + "/";
    const Sha256 imprint = imprint_of("documento");
    ASSERT_TRUE(request(url, imprint).has_value());

    const std::string mismatch =
        std::string(prefix) + "o carimbo não corresponde ao pedido (resumo ou nonce)";
    EXPECT_EQ(error_text(request(url, imprint_of("outro documento"))), mismatch);
    // Same imprint, only the nonce tells the replies apart: each query has a fresh one.
    EXPECT_EQ(error_text(request(url, imprint)), mismatch);
}

TEST_F(TimeStampClient, TokenThatDoesNotVerifyIsRefusedWithItsReason) {
    // The token signed again over the same TSTInfo by `signer` (a certificate of the test CA and
    // its key), carrying `carry` in place of the signer's certificate when given.
    const auto resigned = [](const std::string& signer, const std::string& key,
                             const std::string& carry = {}) {
        std::vector<std::string> options = {"--resign-signer", file(signer + ".pem"),
                                            "--resign-inkey", file(key + ".key")};
        if (!carry.empty()) {
            options.insert(options.end(), {"--resign-carry", file(carry + ".pem")});
        }
        return options;
    };
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string error; // after the prefix; empty: the token is accepted
    } cases[] = {
        // The way the faulty tokens are made gives a good one with the authority's certificate.
        {"signed again by the authority", resigned("tsa", "tsa"), ""},
        {"signature changed",
         {"--misbehave", "bad-signature"},
         "a assinatura do carimbo não confere"},
        {"no timeStamping usage", resigned("tsa-no-usage", "tsa-no-usage"),
         "o certificado da autoridade não é de carimbo de tempo (falta o uso estendido "
         "timeStamping)"},
        {"usage not critical", resigned("tsa-not-critical", "tsa-not-critical"),
         "o uso estendido timeStamping do certificado da autoridade não está marcado como "
         "crítico"},
        // Same key, issuer and serial number: only the ESS identifier's hash tells them apart.
        {"ESS names another certificate", resigned("tsa-twin", "tsa", "tsa"),
         "o atributo signing-certificate do carimbo não identifica o certificado da autoridade"},
    };
    const Sha256 imprint = imprint_of("documento");
    for (const auto& [name, options, error] : cases) {
        SCOPED_TRACE(name);
        const std::string url = start(options) + "/";

        const auto token = request(url, imprint);

        if (error.empty()) {
            ASSERT_TRUE(token.has_value()) << token.error();
            EXPECT_TRUE(verifies(*token, imprint));
        } else {
            EXPECT_EQ(error_text(token), std::string(prefix) + error);
        }
    }
}

TEST_F(TimeStampClient, RootsCheckTheAuthoritysChain) {
    const std::string url = start() + "/";
    const auto der = [](const std::string& name) {
        const std::string bytes = file_text(file(name));
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    const Sha256 imprint = imprint_of("documento");

    EXPECT_EQ(error_text(request(url, imprint, 10s, {der("ca.der")})), "(token)");
    EXPECT_EQ(error_text(request(url, imprint, 10s, {der("other-ca.der"), der("ca.der")})),
              "(token)");
    EXPECT_EQ(error_text(request(url, imprint, 10s, {der("other-ca.der")})),
              std::string(prefix) + "certificado da autoridade não confiável pelas raízes "
                                    "configuradas: unable to get local issuer certificate");
}

TEST_F(TimeStampClient, SilentServerEndsAtTheTimeout) {
    const std::string url = start({"--misbehave", "silent"}) + "/";
    const auto started = std::chrono::steady_clock::now();

    const auto token = request(url, imprint_of("documento"), 300ms);

    EXPECT_EQ(error_text(token),
              std::string(prefix) + "servidor " + url + " não respondeu em 300 ms");
    // The server sleeps for an hour: well before that.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(TimeStampConnection, NothingListening) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = std::to_string(acceptor.local_endpoint().port());
    acceptor.close();

    const auto token = request("http://127.0.0.1:" + port + "/", imprint_of("documento"));

    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(), std::string(prefix) + "não foi possível conectar a 127.0.0.1:" + port +
                                 ": Connection refused");
}

TEST(TimeStampConnection, UrlsItCannotUse) {
    // The texts show the URL without its credentials.
    const struct {
        std::string url;
        std::string error; // after the prefix
    } cases[] = {
        {"ftp://127.0.0.1/", "endereço do servidor inválido (ftp://127.0.0.1/): o esquema deve ser "
                             "http ou https"},
        {"http://usuario:senha@127.0.0.1/",
         "endereço do servidor inválido (http://127.0.0.1/): usuário e senha no endereço não são "
         "aceitos"},
        {"ftp://usuario:senha@127.0.0.1/", "endereço do servidor inválido (ftp://127.0.0.1/): o "
                                           "esquema deve ser http ou https"},
        {"http:/carimbo",
         "endereço do servidor inválido (http:/carimbo): falta o nome do servidor"},
        {"https://:443/",
         "endereço do servidor inválido (https://:443/): falta o nome do servidor"},
        {"http://127.0.0.1:0/",
         "endereço do servidor inválido (http://127.0.0.1:0/): a porta deve ser um número de 1 a "
         "65535"},
        {"http://127.0.0.1:65536/",
         "endereço do servidor inválido (http://127.0.0.1:65536/): a porta deve ser um número de 1 "
         "a 65535"},
        {"http://127.0.0.1:/",
         "endereço do servidor inválido (http://127.0.0.1:/): a porta deve ser um número de 1 a "
         "65535"},
    };
    for (const auto& [url, error] : cases) {
        EXPECT_EQ(error_text(request(url, imprint_of("documento"))), std::string(prefix) + error)
            << url;
    }
}

// HTTPS: OpenSSL's default verify paths, which SSL_CERT_FILE and SSL_CERT_DIR point at the
// test's files (and away from the system's roots).
class TimeStampTls : public TimeStampClient {
protected:
    void trust(const std::string& certificates) {
        set_environment("SSL_CERT_FILE", certificates);
        set_environment("SSL_CERT_DIR", file(""));
    }
};

TEST_F(TimeStampTls, TrustedServerGivesAToken) {
    const std::string url = start({}, true) + "/";
    trust(file("ca.pem"));

    const auto token = request(url, imprint_of("documento"));

    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_TRUE(verifies(*token, imprint_of("documento")));
}

TEST_F(TimeStampTls, UntrustedServerIsRefused) {
    const std::string url = start({}, true) + "/";
    trust(file("no-such-file.pem"));

    const auto token = request(url, imprint_of("documento"));

    EXPECT_EQ(error_text(token),
              std::string(prefix) +
                  "certificado do servidor não confiável: unable to get local issuer certificate");
}

TEST_F(TimeStampTls, CertificateForAnotherNameIsRefused) {
    // The certificate names 127.0.0.1 only; localhost leads to the same server.
    const std::string url = start({}, true);
    trust(file("ca.pem"));

    const auto token = request("https://localhost:" + url.substr(url.rfind(':') + 1) + "/",
                               imprint_of("documento"));

    EXPECT_EQ(error_text(token),
              std::string(prefix) + "certificado do servidor não confiável: hostname mismatch");
}

} // namespace
} // namespace chancela::test
