#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "comum/base64.hpp"
#include "comum/digest.hpp"
#include "main/service.hpp"
#include "store_fixture.hpp"
#include "support/captured_output.hpp"
#include "support/environment.hpp"
#include "support/http_client.hpp"
#include "support/network.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace chancela::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t service_port = 60320;
const std::string empty_store = "Nenhum certificado encontrado no Windows Certificate Store";

// The executable serving a store folder of the test.
class StoreService : public ::testing::Test {
protected:
    void SetUp() override {
        (void)isolate_network();
        // The service keeps its record and log here, never in the user's folder.
        set_environment("XDG_STATE_HOME", state_home_.path().string());
    }

    void start() {
        service_.emplace(
            CHANCELA_EXE, std::vector<std::string>{},
            std::map<std::string, std::string>{{"CHANCELA_STORE_DIR", store_.base().string()}});
        ASSERT_TRUE(wait_for_port(service_port, 10s));
    }
    HttpReply get_certificates() const {
        return send_request(service_port, "GET", "/certificates");
    }
    static std::string sign_body(const std::string& serial, const std::string& frase) {
        return R"({"serial":")" + serial + R"(","frase":")" + frase + R"("})";
    }

    StoreFolder store_;
    TempDir state_home_;
    std::optional<ChildProcess> service_;
};

std::string record(const std::string& nome, const std::string& documento, const Identity& id,
                   const std::string& serial) {
    return R"({"nome":")" + nome + R"(","documento":")" + documento +
           R"(","validade":"31/12/2030","base64":")" + base64::encode(id.der()) +
           R"(","serial":")" + serial + R"("})";
}

TEST_F(StoreService, ListsTheStoreAsItIsAtEachRequest) {
    start();
    auto reply = get_certificates();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "\"" + empty_store + "\"");
    EXPECT_EQ(reply.header("content-type"), "application/json");

    store_.add_pem("sem-documento", make_identity({.common_name = "SEM DOCUMENTO", .serial = "01"}),
                   true);
    store_.add_pem("sem-nome", make_identity({.common_name = "  :123", .serial = "02"}), false);
    store_.add_file("lixo.der", "não é certificado");
    reply = get_certificates();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "[]");

    const auto empresa =
        make_identity({.common_name = "EMPRESA LTDA:12345678000199", .serial = "9F11"});
    const auto titular =
        make_identity({.common_name = "JOSÉ \"ZÉ\" DA SILVA:12345678901", .serial = "05"});
    const auto copia = make_identity({.common_name = "COPIA:1", .serial = "05", .key_bits = 1024});
    const auto negativo = make_identity({.common_name = "NEGATIVO:12", .serial = "-0A"});
    store_.add_pkcs12("b-empresa", empresa);
    store_.add_pem("a-titular", titular, false);
    store_.add_pkcs12("c-copia", copia);
    store_.add_pem("d-negativo", negativo, true);
    reply = get_certificates();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "[" + record(R"(JOSÉ \"ZÉ\" DA SILVA)", "123.456.789-01", titular, "05") +
                              "," + record("EMPRESA LTDA", "12.345.678/0001-99", empresa, "9F11") +
                              "," + record("COPIA", "1", copia, "05") + "," +
                              record("NEGATIVO", "12", negativo, "-0A") + "]");
}

// Root reads any folder; without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH in the bounding set the
// executable started from here does not.
bool deny_root_override() {
    if (::geteuid() != 0) {
        return true;
    }
    return ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
           ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

TEST_F(StoreService, AFolderThatCannotBeReadIsAStoreThatCannotBeOpened) {
    if (!deny_root_override()) {
        GTEST_SKIP() << "cannot take away root's access to any folder";
    }
    store_.add_pem("titular", make_identity({.common_name = "T:1"}), true);
    std::filesystem::permissions(store_.my(), std::filesystem::perms::none);
    start();
    const auto reply = get_certificates();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "\"Erro ao abrir certificate store: Access is denied. (0x80070005)\"");

    const auto bytes = post_json(service_port, "/sign_bytes",
                                 sign_body("01", base64::encode(digest_of(EVP_sha256(), "x"))));
    EXPECT_EQ(bytes.status, 400);
    EXPECT_EQ(
        bytes.body,
        R"j({"error":"Falha ao abrir o certificate store: Access is denied. (0x80070005)"})j");
    std::filesystem::permissions(store_.my(), std::filesystem::perms::owner_all);
}

TEST_F(StoreService, SignChallengePrintsItsLinesInOrderOnTheirStreams) {
    const auto titular = make_identity({.common_name = "TITULAR:12345678901", .serial = "9F11"});
    store_.add_pkcs12("titular", titular);
    start();
    const auto reply = post_json(service_port, "/sign_challenge", sign_body("009F11", "olá"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string prefix = R"({"assinatura":")";
    const std::string middle = R"(","certificado":")" + base64::encode(titular.der()) + "\"}";
    ASSERT_EQ(reply.body.rfind(prefix, 0), 0u);
    ASSERT_TRUE(reply.body.ends_with(middle));
    const std::string assinatura =
        reply.body.substr(prefix.size(), reply.body.size() - prefix.size() - middle.size());
    EXPECT_TRUE(verifies(titular.key.get(), EVP_sha256(), digest_of(EVP_sha256(), "olá"),
                         reversed(decoded(assinatura))));

    EXPECT_EQ(service_->out(), "=== INICIO assinar_frase_com_serial_windows ===\n");
    auto expected = challenge_lines("009F11", "olá", {"009f11"}, assinatura);
    expected.insert(expected.begin(), "Iniciando função de assinatura...");
    expected.push_back("consultou...");
    EXPECT_EQ(lines_of(service_->err()), expected);
}

TEST_F(StoreService, SignChallengeErrorsAreBareStringsAndSignBytesErrorsAreObjects) {
    store_.add_pkcs12("titular", make_identity({.common_name = "TITULAR:1", .serial = "9F11"}));
    start();
    auto reply = post_json(service_port, "/sign_challenge", sign_body("09F11", "x"));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              "\"Certificado com esse serial não encontrado no Windows Certificate Store\"");
    const auto err = lines_of(service_->err());
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.front(), "Iniciando função de assinatura...");
    EXPECT_EQ(err.back(), "consultou...");

    reply = post_json(service_port, "/sign_bytes", sign_body("9F11", "não base64"));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              R"({"error":"Erro ao decodificar Base64: Invalid symbol 195, offset 1."})");
    EXPECT_EQ(reply.header("content-type"), "application/json");
}

TEST_F(StoreService, SignBytesAnswersTheSignatureAndTheCertificate) {
    const auto titular = make_identity({.common_name = "TITULAR:1", .serial = "9F11"});
    store_.add_pkcs12("titular", titular);
    start();
    const auto digest = digest_of(EVP_sha256(), "documento");
    const auto reply =
        post_json(service_port, "/sign_bytes", sign_body("9f11", base64::encode(digest)));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string prefix = R"({"assinatura":")";
    const std::string middle = R"(","certificado":")" + base64::encode(titular.der()) + "\"}";
    ASSERT_EQ(reply.body.rfind(prefix, 0), 0u);
    ASSERT_TRUE(reply.body.ends_with(middle));
    const std::string assinatura = reply.body.substr(prefix.size(), 344);
    EXPECT_EQ(reply.body.size(), prefix.size() + 344 + middle.size());
    EXPECT_TRUE(verifies(titular.key.get(), EVP_sha256(), digest, decoded(assinatura)));
    EXPECT_EQ(service_->out(), "");
}

TEST_F(StoreService, BodyReaderFaultsNeverReachTheBackEnds) {
    store_.add_pkcs12("titular", make_identity({.common_name = "TITULAR:1", .serial = "9F11"}));
    start();
    const struct {
        Headers headers;
        std::string body;
        int status;
    } cases[] = {
        {{{"Content-Type", "text/plain"}}, sign_body("009F11", "x"), 400},
        {{}, sign_body("009F11", "x"), 400},
        {{{"Content-Type", "application/json"}}, R"({"serial":"009F11"})", 400},
        {{{"Content-Type", "application/json"}}, R"(["009F11"])", 400},
        {{{"Content-Type", "application/json"}}, R"({"serial":1,"frase":"x"})", 400},
        {{{"Content-Type", "application/json"}}, "", 400},
    };
    for (const char* route : {"/sign_challenge", "/sign_bytes"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(route) + " " + c.body);
            EXPECT_EQ(send_request(service_port, "POST", route, c.headers, c.body).status,
                      c.status);
        }
        const auto too_large = send_raw(service_port, std::string("POST ") + route +
                                                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                          "Content-Type: "
                                                          "application/json\r\nContent-Length: "
                                                          "3000000\r\n\r\n");
        EXPECT_EQ(too_large.status, 413) << route;
    }
    EXPECT_EQ(service_->out(), "");
    EXPECT_EQ(service_->err(), "");
}

TEST_F(StoreService, FiftyConcurrentChallengesAllSign) {
    const auto titular = make_identity({.common_name = "TITULAR:1", .serial = "9F11"});
    store_.add_pkcs12("titular", titular);
    start();
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < 50; ++i) {
        replies.push_back(std::async(std::launch::async, [i] {
            return post_json(service_port, "/sign_challenge",
                             sign_body("009f11", "desafio " + std::to_string(i)));
        }));
    }
    const std::string prefix = R"({"assinatura":")";
    for (int i = 0; i < 50; ++i) {
        const HttpReply reply = replies[static_cast<std::size_t>(i)].get();
        ASSERT_EQ(reply.status, 200) << reply.body;
        const std::string assinatura = reply.body.substr(prefix.size(), 344);
        EXPECT_TRUE(verifies(titular.key.get(), EVP_sha256(),
                             digest_of(EVP_sha256(), "desafio " + std::to_string(i)),
                             reversed(decoded(assinatura))))
            << i;
    }
    const std::string err = service_->err();
    EXPECT_EQ(std::ranges::count(lines_of(err), std::string("consultou...")), 50);
}

std::vector<std::string> file_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(file_text(file));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::uint64_t size_of(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? 0 : size;
}

// A page may send any bytes as the challenge and the serial: they may neither make a line of the
// log or the record look like the service's own, nor push the history out of either file.
TEST_F(StoreService, ACallersValuesCanNeitherForgeNorFloodTheLogAndTheRecord) {
    const auto titular = make_identity({.common_name = "TITULAR:12345678901", .serial = "9F11"});
    store_.add_pkcs12("titular", titular);
    start();
    const auto folder = state_home_.path() / "chancela";
    const auto log = folder / "chancela.log";
    const auto record = folder / "atividade.jsonl";

    // An ordinary request, and what it adds to each file.
    const std::string ordinary = "desafio-1f0e8c2b7a9d4e6f8a1b2c3d4e5f6a7b";
    const auto log_before = size_of(log);
    ASSERT_EQ(post_json(service_port, "/sign_challenge", sign_body("009F11", ordinary)).status,
              200);
    const auto ordinary_log = size_of(log) - log_before;
    const auto ordinary_record = size_of(record);
    EXPECT_GE(log_rotation.limit * log_rotation.older_files, 10'000 * ordinary_log);
    EXPECT_GE(activity_record_rotation.limit * activity_record_rotation.older_files,
              10'000 * ordinary_record);

    // A forged stop line, terminal commands, CR, NUL and the Unicode line breaks, as the
    // challenge and as the serial.
    const std::string forged =
        R"(x\n2099-01-01T00:00:00.000Z chancela encerrado (código de saída 0)\u001b[2J)"
        R"(\u001b]0;janela\u0007\r\u0000\u007f\u0085\u2028\u2029fim)";
    EXPECT_EQ(post_json(service_port, "/sign_challenge",
                        R"({"serial":")" + forged + R"(","frase":")" + forged + R"("})")
                  .status,
              400);

    // Values of about 2 MB, over and over.
    const std::string long_serial(1945600, 'A');
    const std::string long_frase(100000, 'B');
    for (int i = 0; i < 12; ++i) {
        const auto log_size = size_of(log);
        const auto record_size = size_of(record);
        ASSERT_EQ(
            post_json(service_port, "/sign_challenge", sign_body(long_serial, long_frase)).status,
            400);
        EXPECT_LE(size_of(log) - log_size, 2048u);
        EXPECT_LE(size_of(record) - record_size, 1024u);
    }
    service_->signal(SIGTERM);
    ASSERT_EQ(service_->wait(10s), 0);

    // Every log line starts with its time, holds no control byte nor a Unicode line break, and
    // the service's stop line is the last line and the only one.
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z .*)");
    const auto lines = file_lines(log);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, stamp)) << line;
        EXPECT_FALSE(std::ranges::any_of(line, [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) << line;
        for (const char* breaks : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
            EXPECT_EQ(line.find(breaks), std::string::npos) << line;
        }
        EXPECT_EQ(line.substr(25).starts_with("chancela encerrado"), &line == &lines.back())
            << line;
    }
    const std::string shown_forged =
        "x\\n2099-01-01T00:00:00.000Z chancela encerrado (código de saída 0)\\x1b[2J\\x1b]0;"
        "janela\\x07\\r\\x00\\x7f\\u0085\\u2028\\u2029fim";
    const auto has_line = [&lines](const std::string& end) {
        return std::ranges::any_of(lines, [&end](const std::string& line) {
            return line.size() > 25 && line.substr(25) == end;
        });
    };
    EXPECT_TRUE(has_line("Frase recebida : " + shown_forged));
    EXPECT_TRUE(has_line("Serial recebido: " + shown_forged));
    // The ordinary request's lines are all still there, a long value cut with its digest.
    EXPECT_TRUE(has_line("Frase recebida : " + ordinary));
    EXPECT_TRUE(has_line("Frase recebida : " + std::string(64, 'B') + "…(100000 bytes, sha256 " +
                         sha256_hex(long_frase).value() + ")"));

    // The record: one JSON line per request, the ordinary one first, values as sent or cut.
    const auto records = file_lines(record);
    ASSERT_EQ(records.size(), 14u);
    std::vector<std::string> serials;
    for (const std::string& line : records) {
        EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos) << line;
        boost::system::error_code ec;
        const auto value = boost::json::parse(line, ec);
        ASSERT_FALSE(ec) << line;
        serials.emplace_back(value.at("serial").as_string());
    }
    EXPECT_EQ(serials[0], "009F11");
    EXPECT_EQ(serials[1], boost::json::parse("\"" + forged + "\"").as_string());
    EXPECT_EQ(serials[2], std::string(64, 'A') + "…(1945600 bytes, sha256 " +
                              sha256_hex(long_serial).value() + ")");
}

} // namespace
} // namespace chancela::test
