/*
 * Runs the built service as a child process, posts signing requests to it over HTTP and judges it
 * by its replies, by what it prints to standard error and by the activity record it leaves on
 * disk. One SoftHSM token serves the whole suite, while the state, configuration and output
 * folders belong to a single test. A test writes its configuration before it starts the service
 * and stops the service before it reads the record. Signed files go through an external checker,
 * against the token's own certificate. Services share one port, so one must be stopped before the
 * next is started.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "comum/base64.hpp"
#include "comum/digest.hpp"
#include "pdf_test_support.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/network.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/time_stamp_authority.hpp"

// POST /sign_pdf through the real executable, with a SoftHSM token made for the suite.
namespace chancela::test {
namespace {

using namespace std::chrono_literals;

// Not passed to the service, neither as an argument nor in its environment: it has to match the
// port the service listens on by itself.
constexpr std::uint16_t service_port = 60320;
// Hexadecimal. Some tests post it as 4a3f01 and still expect this certificate, so the match must
// ignore case.
constexpr const char* token_serial = "4A3F01";
// Goes to the token maker and, by default, to the service, so the two agree unless a test hands
// start() another PIN.
constexpr const char* pin = "1234";

// The PDF text goes in as given, so a test can post something that is not Base64. Without `perfil`
// the key is left out altogether, not sent empty, which is how a test asks for the default
// signature.
std::string request(std::string_view serial, std::string_view pdf_base64,
                    std::string_view perfil = {}) {
    boost::json::object body{{"serial", serial}, {"frase", pdf_base64}};
    if (!perfil.empty()) {
        body["perfil"] = perfil;
    }
    return boost::json::serialize(body);
}

// The token folder is static because making a token runs an outside program; the other folders are
// plain members, made anew for each test, so a record holds only the lines of services that the
// same test started.
class SignPdfEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        token_dir_ = std::make_unique<TempDir>();
        const std::string command = std::string("'") + CHANCELA_MAKE_TOKEN + "' '" +
                                    token_dir_->path().string() + "' " + token_serial + " " + pin;
        // The result is kept, not asserted: SetUp reads it and skips each test where the token
        // tools are missing or fail.
        token_ready_ = std::system(command.c_str()) == 0;
    }
    // Releases the folder after the last test of the suite instead of leaving it to the
    // destruction of static objects at program exit.
    static void TearDownTestSuite() { token_dir_.reset(); }

    void SetUp() override {
        (void)isolate_network();
        if (!token_ready_) {
            GTEST_SKIP() << "SoftHSM token could not be made (softhsm2-util, pkcs11-tool)";
        }
    }

    // Starts the service with the suite's token, or with a SoftHSM that cannot initialise; its
    // activity record and log go to the test's state folder.
    std::unique_ptr<ChildProcess> start(bool with_token = true,
                                        const std::string& pin_setting = pin) {
        const auto conf = token_dir_->path() / (with_token ? "softhsm2.conf" : "missing.conf");
        // The XDG variables point the service at this test's own folders, so the settings of
        // whoever runs the suite cannot change a result.
        auto service = std::make_unique<ChildProcess>(
            CHANCELA_EXE, std::vector<std::string>{},
            std::map<std::string, std::string>{{"SOFTHSM2_CONF", conf.string()},
                                               {"CHANCELA_PIN_TOKEN", pin_setting},
                                               {"XDG_STATE_HOME", state_.path().string()},
                                               {"XDG_CONFIG_HOME", config_.path().string()}});
        // No request may go out before the port answers. The expectation is not fatal, since
        // ASSERT cannot be used in a function that returns a value; the caller still gets the
        // process to stop.
        EXPECT_TRUE(wait_for_port(service_port, 10s));
        return service;
    }

    // Stops the service and returns what it printed to standard error.
    static std::string stop(ChildProcess& service) {
        service.signal(SIGTERM);
        // The exit status is part of each test that stops a service: a crash or a shutdown that
        // takes over 30 seconds fails here. Waiting first also means that the text returned below
        // is all the service will print.
        EXPECT_EQ(service.wait(30s), 0);
        return service.err();
    }

    // The error text of a 400 reply.
    static std::string error_of(const HttpReply& reply) {
        // A wrong status is reported with the body but does not end the function: a body that is
        // not JSON, or has no `error` key, then throws and fails the test.
        EXPECT_EQ(reply.status, 400) << reply.body;
        return std::string(boost::json::parse(reply.body).at("error").as_string());
    }

    // The user's config.json of the services started afterwards.
    void configure(const std::string& json) {
        std::filesystem::create_directories(config_.path() / "chancela");
        const auto file = config_.path() / "chancela" / "config.json";
        write_file(file, std::vector<std::uint8_t>(json.begin(), json.end()));
        // Replaces whatever mode the umask gave with reading and writing for the owner alone.
        std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
    }

    // The activity record's lines.
    std::vector<boost::json::object> record() const {
        // A record that was never written gives an empty list, so the caller's count fails with a
        // plain message. Each line must be a whole JSON object, or the parse throws; that is why
        // callers stop the service first.
        std::ifstream in(state_.path() / "chancela" / "atividade.jsonl", std::ios::binary);
        std::vector<boost::json::object> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(boost::json::parse(line).as_object());
        }
        return lines;
    }

    // Decodes the reply's pdf_assinado and runs the checker on it.
    Verdict check(const HttpReply& reply, const std::string& name,
                  const std::vector<std::string>& options = {}) {
        // Only the start of the body is shown, because a successful reply carries an entire PDF in
        // Base64.
        EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 200);
        const auto pdf =
            base64::decode(boost::json::parse(reply.body).at("pdf_assinado").as_string());
        EXPECT_TRUE(pdf);
        if (!pdf) {
            return {};
        }
        EXPECT_EQ(std::string(pdf->begin(), pdf->begin() + 5), "%PDF-");
        // Tests that check several replies give each its own `name`, so the signed files stay side
        // by side in the folder.
        const auto path = work_.path() / name;
        write_file(path, *pdf);
        return verify_signed_pdf(path, token_dir_->path() / "signer.pem", options);
    }

    static inline std::unique_ptr<TempDir> token_dir_;
    static inline bool token_ready_ = false;
    TempDir work_;
    TempDir state_;
    TempDir config_;
};

// The call below needs its namespace: this function hides the outer one of the same name, and
// unqualified it would call itself.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return chancela::sha256_hex(bytes).value();
}

TEST_F(SignPdfEndToEnd, TheActivityRecordNamesTheTokenCertificateAndBothFiles) {
    auto service = start();
    const auto posted = read_file(corpus("minimal.pdf"));
    const auto reply = post_json(service_port, "/sign_pdf",
                                 request("4a3f01", base64_of_file(corpus("minimal.pdf"))));
    ASSERT_EQ(reply.status, 200);
    const auto returned =
        base64::decode(boost::json::parse(reply.body).at("pdf_assinado").as_string());
    ASSERT_TRUE(returned.has_value());
    // Failures keep the digest of what was posted, whichever step refused it.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"99", base64_of_file(corpus("minimal.pdf"))}, // no such certificate
        {"4a3f01", base64::encode("x")},               // not a PDF
        {"4a3f01", "eA="},                             // not Base64: nothing to digest
    };
    // The three stop at different points: the first has a good PDF but an unknown serial, the
    // second decodes to the single byte x, and the third has broken padding and yields no bytes at
    // all.
    for (const auto& [serial, frase] : refused) {
        EXPECT_EQ(post_json(service_port, "/sign_pdf", request(serial, frase)).status, 400);
    }
    stop(*service);

    const auto record = this->record();
    // Fatal, because the lines are indexed below, in the order in which the requests were sent.
    ASSERT_EQ(record.size(), 1 + refused.size()) << "one request, one line";
    EXPECT_EQ(record[0].at("route"), "/sign_pdf");
    // The serial is recorded as the request spelled it, in lower case, while the certificate's own
    // serial further down is in upper case.
    EXPECT_EQ(record[0].at("serial"), "4a3f01");
    EXPECT_EQ(record[0].at("status"), 200);
    EXPECT_EQ(record[0].at("outcome"), "ok");
    // Both digests are of decoded PDF bytes, not of the Base64 text that travels in the request
    // and the reply.
    EXPECT_EQ(record[0].at("sha256").as_string(), sha256_hex(posted));
    EXPECT_EQ(record[0].at("signed_pdf_sha256").as_string(), sha256_hex(*returned));
    EXPECT_EQ(
        record[0].at("certificate"),
        (boost::json::object{{"common_name", "FULANO DE TAL:12345678909"}, {"serial", "4A3F01"}}));
    EXPECT_EQ(record[1].at("sha256").as_string(), sha256_hex(posted));
    EXPECT_EQ(record[2].at("sha256").as_string(), sha256_hex(std::vector<std::uint8_t>{'x'}));
    // The key must be there with a JSON null; `at` throws if it is absent.
    EXPECT_EQ(record[3].at("sha256"), nullptr);
    for (std::size_t i = 1; i < record.size(); ++i) {
        EXPECT_EQ(record[i].at("status"), 400) << record[i].at("outcome");
        EXPECT_EQ(record[i].at("signed_pdf_sha256"), nullptr);
    }
}

TEST_F(SignPdfEndToEnd, SignsWithTheTokenKeyAndPrintsTheStepsInOrder) {
    auto service = start();
    const auto reply = post_json(service_port, "/sign_pdf",
                                 request("4a3f01", base64_of_file(corpus("form-fields.pdf"))));
    const Verdict verdict = check(reply, "signed.pdf");
    EXPECT_EQ(verdict.status, 0) << verdict.line;

    // The service reports the size of the decoded file, so the expected number comes from the file
    // on disk and not from its Base64 text.
    const std::string size = std::to_string(read_file(corpus("form-fields.pdf")).size());
    const std::string printed = stop(*service);
    const std::vector<std::string> steps = {
        "Detectando biblioteca PKCS#11...\n",
        "Biblioteca encontrada: /usr/lib/softhsm/libsofthsm2.so\n",
        "Inicializando PKCS#11...\n",
        "PDF válido detectado (" + size + " bytes)\n",
        "Buscando slots com token...\n",
        "Abrindo sessão no slot ",
        "Buscando certificados no token...\n",
        "Fazendo login no token...\n",
        "Serial corresponde ao solicitado! Procurando chave privada...\n",
        "Chave privada encontrada, assinando PDF...\n",
        "PDF assinado com sucesso!\n",
    };
    // Each search starts where the previous step ended, so the steps must come in this order,
    // though other output may stand between them. The slot step is cut before its number, which is
    // not checked.
    std::size_t at = 0;
    for (const auto& step : steps) {
        const auto found = printed.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " after offset " << at << " in:\n"
                                            << printed;
        at = found + step.size();
    }
}

TEST_F(SignPdfEndToEnd, SignsInTheProfileAskedForOverAnEarlierSignatureAndRecordsIt) {
    auto service = start();
    std::string pdf = base64_of_file(corpus("incremental.pdf"));
    for (const char* perfil : {"PAdES-B-B", "AD-RB"}) {
        const auto reply = post_json(service_port, "/sign_pdf", request(token_serial, pdf, perfil));
        // The checker also finds every earlier signature still valid.
        const Verdict verdict = check(reply, std::string(perfil) + ".pdf", {"--profile", perfil});
        EXPECT_EQ(verdict.status, 0) << perfil << ": " << verdict.line;
        // Each reply is the next request's input: PAdES-B-B is added to incremental.pdf, then
        // AD-RB on top of that result, so the second signature must leave the first one intact.
        pdf = std::string(boost::json::parse(reply.body).at("pdf_assinado").as_string());
    }
    stop(*service);
    const auto record = this->record();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[0].at("profile"), "PAdES-B-B");
    EXPECT_EQ(record[1].at("profile"), "AD-RB");
}

TEST_F(SignPdfEndToEnd, TimeStampsWithTheUsersAuthorityAndNeverSignsWithoutOne) {
    TimeStampAuthority authority;
    const std::string url = authority.start({"--path", "/carimbo"});
    // The authority was started on the path /carimbo, so the setting has to carry that path after
    // the address.
    configure(R"({"servidor_de_carimbo_de_tempo": ")" + url + R"(/carimbo"})");
    auto service = start();
    const std::string pdf = base64_of_file(corpus("minimal.pdf"));
    for (const char* perfil : {"PAdES-B-T", "AD-RT"}) {
        // Both profiles start from the same unsigned file, so each verdict is about one signature
        // and its time stamp.
        const auto reply = post_json(service_port, "/sign_pdf", request(token_serial, pdf, perfil));
        const Verdict verdict = check(reply, std::string(perfil) + ".pdf",
                                      {"--profile", perfil, "--tsa-ca", authority.ca().string()});
        EXPECT_EQ(verdict.status, 0) << perfil << ": " << verdict.line;
    }
    // The authority down: a refusal, and no signature.
    authority.stop();
    // The service was not restarted: it still has the setting and finds out only when it connects.
    // The reply must be an error, not a signature lacking its time stamp.
    const std::string refused =
        error_of(post_json(service_port, "/sign_pdf", request(token_serial, pdf, "AD-RT")));
    EXPECT_TRUE(refused.starts_with("Erro no carimbo de tempo: não foi possível conectar a "
                                    "127.0.0.1"))
        << refused;
    stop(*service);
    const auto record = this->record();
    // The refusal takes a line too, with the profile asked for but no digest of a signed file.
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[2].at("status"), 400);
    EXPECT_EQ(record[2].at("signed_pdf_sha256"), nullptr);
    EXPECT_EQ(record[2].at("profile"), "AD-RT");
}

TEST_F(SignPdfEndToEnd, AProfileThatCannotBeMadeIsRefusedBeforeThePinIsOffered) {
    configure(R"({"servidor_de_carimbo_de_tempo": "ftp://carimbo.example/"})");
    auto with_bad_setting = start();
    const std::string pdf = base64_of_file(corpus("minimal.pdf"));
    // The setting is checked when a profile needs it: the service started in spite of it, and this
    // AD-RT request is what gets the error.
    EXPECT_EQ(error_of(post_json(service_port, "/sign_pdf", request(token_serial, pdf, "AD-RT"))),
              "Configuração inválida: \"servidor_de_carimbo_de_tempo\" no arquivo config.json do "
              "usuário deve ser um endereço http:// ou https:// com o nome do servidor (esquema "
              "que não é http nem https).");
    // A successful signing prints this text just before the login, so its absence shows that the
    // PIN was never offered. Stopping here also frees the port for the second service.
    EXPECT_EQ(stop(*with_bad_setting).find("Fazendo login"), std::string::npos);

    // A valid configuration that names no authority, which must give a different error from the
    // malformed address above.
    configure("{}");
    auto service = start();
    for (const char* perfil : {"PAdES-B-T", "AD-RT"}) {
        EXPECT_EQ(
            error_of(post_json(service_port, "/sign_pdf", request(token_serial, pdf, perfil))),
            "Erro no carimbo de tempo: nenhum servidor de carimbo de tempo configurado "
            "(\"servidor_de_carimbo_de_tempo\" em config.json)");
    }
    // Not one of the four accepted names: it must be refused, not taken for the nearest profile or
    // the default.
    EXPECT_EQ(error_of(post_json(service_port, "/sign_pdf", request(token_serial, pdf, "pades"))),
              R"(Perfil de assinatura inválido: "perfil" deve ser "PAdES-B-B", "PAdES-B-T", )"
              R"("AD-RB" ou "AD-RT" (sem "perfil", a assinatura padrão))");
    EXPECT_EQ(stop(*service).find("Fazendo login"), std::string::npos);
}

TEST_F(SignPdfEndToEnd, AnswersTheBackEndsErrorTexts) {
    auto service = start();
    const std::string pdf = base64_of_file(corpus("minimal.pdf"));
    // SoftHSM always shows one more token, not initialised, after the initialised one: the
    // walk passes over it, and a serial no token holds is not found.
    EXPECT_EQ(error_of(post_json(service_port, "/sign_pdf", request("4A3F02", pdf))),
              "Certificado com esse serial não encontrado.");
    // Every check that can refuse the file comes before the token is looked at: a file whose
    // cross-reference table only a rebuild could read is refused as such, whatever the serial.
    const std::string damaged = base64_of_file(corpus("damaged-xref.pdf"));
    // One serial is absent from the token and the other present; the same text for both shows that
    // the file is judged first.
    for (const char* serial : {"4A3F02", token_serial}) {
        EXPECT_EQ(error_of(post_json(service_port, "/sign_pdf", request(serial, damaged))),
                  "Erro ao carregar PDF: The object id found did not match the requested object");
    }
    // The eight characters before the line break are valid Base64 at offsets 0 to 7, so the break,
    // byte 10, is reported at offset 8: line breaks are not skipped.
    EXPECT_EQ(error_of(post_json(service_port, "/sign_pdf", request(token_serial, "JVBERi0x\n"))),
              "Erro ao decodificar PDF Base64: Invalid symbol 10, offset 8.");
    stop(*service);
}

TEST_F(SignPdfEndToEnd, AHostileFileGetsAClearRefusalOrASignedFileNoWorseThanIt) {
    auto service = start();
    std::string huge_size = text_of(read_file(corpus("minimal.pdf")));
    // /Size is one more than the highest object number, so this value claims numbers up to
    // 2147483644, the figure in the expected text. If the corpus file lost its "/Size 7", the
    // replacement would throw instead of testing an unchanged file.
    huge_size.replace(huge_size.rfind("/Size 7"), 7, "/Size 2147483645");
    const std::vector<std::pair<std::string, std::string>> refused = {
        {base64_of_file(corpus("damaged-xref.pdf")),
         "Erro ao carregar PDF: The object id found did not match the requested object"},
        {base64::encode(huge_size), "O PDF não tem números de objeto livres para a assinatura: usa "
                                    "números até 2147483644 e os leitores aceitam até 8388607"},
    };
    for (const auto& [pdf, error] : refused) {
        EXPECT_EQ(error_of(post_json(service_port, "/sign_pdf", request(token_serial, pdf))),
                  error);
    }
    // A number only referred to, and a name only a page's /Annots holds: the checker finds the
    // signature whole, qpdf --check nothing new and pdfsig every field.
    for (const char* name : {"dangling-contents.pdf", "signature-in-annots.pdf"}) {
        const auto reply = post_json(service_port, "/sign_pdf",
                                     request(token_serial, base64_of_file(corpus(name))));
        // With no profile in the request and no options here, the checker looks at the default
        // signature.
        const Verdict verdict = check(reply, name);
        EXPECT_EQ(verdict.status, 0) << name << ": " << verdict.line;
    }
    stop(*service);
}

// Refused at intake: the token's slots are never looked at, nor its session opened.
TEST_F(SignPdfEndToEnd, ACertificationThatAllowsNoChangeIsRefusedBeforeTheTokenIsOpened) {
    auto service = start();
    EXPECT_EQ(
        error_of(post_json(service_port, "/sign_pdf",
                           request(token_serial, base64_of_file(corpus("certified-p1.pdf"))))),
        "O documento tem uma assinatura de certificação que não permite alterações "
        "(permissão DocMDP 1): uma nova assinatura a invalidaria.");
    const std::string printed = stop(*service);
    // Both lines matter: the first shows that the service got as far as accepting the file as a
    // PDF, the second that it stopped before the token. The absence alone would also hold if it
    // had refused the request at once.
    EXPECT_NE(printed.find("PDF válido detectado"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Buscando slots com token..."), std::string::npos) << printed;
}

// A seal that cannot go where the request puts it is refused before the PIN is offered.
TEST_F(SignPdfEndToEnd, ASealWithNoPlaceIsRefusedBeforeTheTokenIsOpened) {
    auto service = start();
    const std::pair<const char*, const char*> cases[] = {
        {R"({"pagina": 2})", "Aparência inválida: a página 2 não existe (o PDF tem 1 página)."},
        {R"({"pagina": 1, "retangulo": [0, 0, 1000, 50]})",
         "Aparência inválida: o retângulo sai da página 1 (MediaBox [0 0 200 200])."},
    };
    // The file has one page of 200 by 200 points, so page 2 does not exist and a rectangle
    // reaching x = 1000 leaves page 1.
    for (const auto& [aparencia, error] : cases) {
        // `request` knows nothing of a seal, so its text is parsed again to add the key.
        auto body = boost::json::parse(request(token_serial, base64_of_file(corpus("minimal.pdf"))))
                        .as_object();
        body["aparencia"] = boost::json::parse(aparencia);
        EXPECT_EQ(error_of(post_json(service_port, "/sign_pdf", boost::json::serialize(body))),
                  error)
            << aparencia;
    }
    const std::string printed = stop(*service);
    // One look at the log covers both requests, since the same service answered them.
    EXPECT_EQ(printed.find("Buscando slots com token..."), std::string::npos) << printed;
}

TEST_F(SignPdfEndToEnd, AWrongPinIsOfferedToTheTokenOnceAndTheTokenStaysUsable) {
    auto service = start(true, "000000");
    const std::string body = request(token_serial, base64_of_file(corpus("minimal.pdf")));
    // The first request reaches the token and brings back the token's own error; the later ones
    // get the service's text instead.
    EXPECT_EQ(error_of(post_json(service_port, "/sign_pdf", body)),
              "C_Login: PKCS11 error: The specified PIN is incorrect, i.e., does not match the PIN "
              "stored on the token.");
    // Each further login with a wrong PIN would count towards the token locking itself, so the
    // refusal has to be remembered for as long as the process runs.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(error_of(post_json(service_port, "/sign_pdf", body)),
                  "O PIN configurado foi recusado pelo token e não será tentado de novo, para não "
                  "bloquear o token: corrija \"pin_token\" no arquivo config.json do usuário (ou a "
                  "variável CHANCELA_PIN_TOKEN) e reinicie o chancela.");
    }
    const std::string printed = stop(*service);
    std::size_t logins = 0;
    for (auto at = printed.find("Fazendo login no token..."); at != std::string::npos;
         at = printed.find("Fazendo login no token...", at + 1)) {
        ++logins;
    }
    // Ten requests, one login.
    EXPECT_EQ(logins, 1u) << printed;

    // One failed try is far from the token's limit: with the right PIN it signs.
    service = start();
    // The service was started anew with the right PIN, and the body is the one refused before: a
    // new process is not held back by the earlier refusal.
    const Verdict verdict =
        check(post_json(service_port, "/sign_pdf", body), "after-wrong-pin.pdf");
    EXPECT_EQ(verdict.status, 0) << verdict.line;
    stop(*service);
}

TEST_F(SignPdfEndToEnd, WithoutAModuleTheModuleErrorComesBeforeThePdfIsLookedAt) {
    auto service = start(/*with_token=*/false);
    // The posted text is not Base64 either, so the reply tells which check comes first: had the
    // file been decoded before the module was looked for, the error would be about Base64.
    EXPECT_EQ(error_of(post_json(service_port, "/sign_pdf", request(token_serial, "não é base64"))),
              "Nenhuma biblioteca PKCS#11 válida encontrada.");
    const std::string printed = stop(*service);
    EXPECT_EQ(printed.find("PDF válido detectado"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Inicializando PKCS#11..."), std::string::npos) << printed;
}

TEST_F(SignPdfEndToEnd, ABodyOverTheLimitIs413AndNeverReachesTheToken) {
    auto service = start();
    const std::string big(2'500'000, 'A'); // Base64 of about 1.9 MB, 2.5 MB of body
    const auto reply = post_json(service_port, "/sign_pdf", request(token_serial, big));
    EXPECT_EQ(reply.status, 413);
    const std::string printed = stop(*service);
    // This is the first step that a signing prints, so its absence shows that the request was
    // turned away before any work began.
    EXPECT_EQ(printed.find("Detectando biblioteca PKCS#11..."), std::string::npos) << printed;
}

TEST_F(SignPdfEndToEnd, FourConcurrentRequestsAllSucceed) {
    auto service = start();
    const std::string body = request(token_serial, base64_of_file(corpus("object-streams.pdf")));
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < 4; ++i) {
        // The threads share `body` by reference. It is declared before the futures, and a future
        // from std::async waits for its thread when destroyed, so the text outlives them even if
        // the test ends early.
        replies.push_back(std::async(std::launch::async,
                                     [&] { return post_json(service_port, "/sign_pdf", body); }));
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
        // The replies are checked one after another on the test's own thread; only the signing
        // runs concurrently.
        const Verdict verdict = check(replies[i].get(), "concurrent-" + std::to_string(i) + ".pdf");
        EXPECT_EQ(verdict.status, 0) << verdict.line;
    }
    stop(*service);
}

// A site's AD-RT signature waiting on a silent authority holds the token; a second site's consent
// window, which names the token's certificate, waits for it; a third site is served meanwhile.
TEST_F(SignPdfEndToEnd, ASignatureWaitingOnTheAuthorityKeepsOtherSitesServed) {
    TimeStampAuthority authority;
    // The authority runs but, told to be silent, keeps the signing request waiting where a stopped
    // one would make it fail at once.
    const std::string url = authority.start({"--misbehave", "silent"});
    ASSERT_FALSE(url.empty());
    configure(R"({"servidor_de_carimbo_de_tempo": ")" + url + R"("})");
    auto service = start();
    const std::string pdf = base64_of_file(corpus("minimal.pdf"));
    // The Origin header is what makes the requests come from different sites as the service sees
    // them.
    const auto from = [](const std::string& origin, const std::string& method,
                         const std::string& target, const std::string& body) {
        return send_request(service_port, method, target,
                            {{"Content-Type", "application/json"}, {"Origin", origin}}, body);
    };
    // Declared after the service and so destroyed before it: if an assertion below ends the test,
    // the future waits for its reply while the service still runs.
    auto holding = std::async(std::launch::async, [&] {
        return from("https://a.exemplo", "POST", "/sign_pdf", request(token_serial, pdf, "AD-RT"));
    });
    // This line is printed once the key has been found, so from here on the first request has the
    // token. Sending the second one earlier would let it take the token first.
    ASSERT_TRUE(eventually(
        [&] { return service->err().find("Chave privada encontrada") != std::string::npos; }, 10s));
    auto waiting = std::async(std::launch::async, [&] {
        // No profile, so this signature needs no authority and depends only on getting the token.
        return from("https://b.exemplo", "POST", "/sign_pdf", request(token_serial, pdf));
    });
    // No output is awaited for this state, hence a fixed pause. If it were too short, the listing
    // would meet less contention and the test would prove less, but it would not fail for that.
    std::this_thread::sleep_for(300ms); // b's window is being described, waiting for the token

    const auto asked = std::chrono::steady_clock::now();
    const HttpReply listing = from("https://c.exemplo", "GET", "/certificates", "");
    const auto took = std::chrono::steady_clock::now() - asked;
    // Any reply will do, even an error: what is measured is how long it took, not what the listing
    // holds.
    EXPECT_NE(listing.status, 0);
    EXPECT_LT(took, 5s) << "the listing waited for another site's window";

    // Blocks until the service gives up on the authority. That ends the first request's hold on
    // the token, and the second can then finish with a signature.
    EXPECT_TRUE(error_of(holding.get()).starts_with("Erro no carimbo de tempo"));
    EXPECT_EQ(waiting.get().status, 200);
    stop(*service);
}

} // namespace
} // namespace chancela::test
