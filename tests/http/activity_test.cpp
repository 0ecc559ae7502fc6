#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "comum/base64.hpp"
#include "comum/record_file.hpp"
#include "http/activity.hpp"
#include "support/captured_output.hpp"
#include "support/fake_backends.hpp"
#include "support/http_client.hpp"
#include "support/in_process_server.hpp"
#include "support/temp_dir.hpp"
#include "utils/test_certificates.hpp"

namespace chancela::test {
namespace {

using boost::json::value;

// A member's text, or its JSON form when it is no text (null shows as "null").
std::string text(const value& v) {
    return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

std::string sha256_of(std::string_view bytes) {
    return chancela::sha256_hex(bytes).value();
}

std::string request(std::string_view serial, std::string_view frase) {
    return boost::json::serialize(boost::json::object{{"serial", serial}, {"frase", frase}});
}

// The signer of the stand-in back ends below.
const Identity& signer() {
    static const Identity identity =
        make_identity({.common_name = "TITULAR DE TESTE:12345678909", .serial = "4A3F01"});
    return identity;
}

// fake_backends(), except that a signature's certificate is the signer's, with the names its
// back end read from it, and that a "signed" PDF is the posted one with a few bytes added, given
// with the signer's certificate.
http::Backends signing_backends() {
    http::Backends backends = fake_backends();
    const std::string certificate = base64::encode(signer().der());
    const CertificateNames names = certificate_names(signer().certificate.get());
    const auto with_certificate = [certificate, names](const auto& backend) {
        return [certificate, names, backend](std::string serial, std::string frase) {
            auto signature = backend(std::move(serial), std::move(frase));
            if (signature) {
                signature->certificado = certificate;
                signature->names = names;
            }
            return signature;
        };
    };
    backends.assinar_frase = with_certificate(backends.assinar_frase);
    backends.assinar_dados = with_certificate(backends.assinar_dados);
    backends.assinar_pdf = [names](const http::PdfToSign& request) -> http::Backends::Pdf {
        std::string pdf = request.document.value().bytes;
        Evidence evidence;
        evidence.sha256 = request.document->sha256();
        if (request.serial == "erro") {
            return {std::unexpected("Certificado com serial erro não encontrado"), evidence};
        }
        pdf += "\n% assinado\n";
        evidence.certificate = names;
        return {http::SignedPdf{base64::encode(pdf)}, evidence};
    };
    backends.listar_certificados = [] { return CertificateList(std::vector<CertificadoBruto>{}); };
    return backends;
}

// A server whose application records into a file of the test.
class ActivityRecord : public ::testing::Test {
protected:
    explicit ActivityRecord(const http::Backends& backends = signing_backends())
        : record_(std::make_shared<RecordFile>(dir_.path() / "atividade.jsonl", 10 << 20, 1)) {
        ApplicationOptions options;
        options.activity = http::activity_to_file(record_);
        ServerSettings settings;
        settings.workers = 2;
        server_.emplace(backends, settings, std::move(options));
    }

    std::uint16_t port() const { return server_->port(); }

    // The record's lines, each parsed.
    std::vector<boost::json::object> lines() const {
        std::ifstream in(dir_.path() / "atividade.jsonl", std::ios::binary);
        std::vector<boost::json::object> parsed;
        for (std::string line; std::getline(in, line);) {
            boost::system::error_code ec;
            const value v = boost::json::parse(line, ec);
            EXPECT_FALSE(ec) << line;
            EXPECT_TRUE(v.is_object()) << line;
            if (!ec && v.is_object()) {
                parsed.push_back(v.as_object());
            }
        }
        return parsed;
    }

    TempDir dir_;
    std::shared_ptr<RecordFile> record_;
    std::optional<InProcessServer> server_;
};

TEST_F(ActivityRecord, EachSignatureRecordsWhatWasSignedAndTheSigner) {
    const std::string challenge = "desafio çã 123";
    std::string digest_bytes(32, '\0');
    for (std::size_t i = 0; i < 32; ++i) {
        digest_bytes[i] = static_cast<char>(i * 7);
    }
    const std::string digest = base64::encode(digest_bytes);
    const std::string pdf = "%PDF-1.7\n1 0 obj\n<<>>\nendobj\n%%EOF\n";

    const auto challenge_reply =
        send_request(port(), "POST", "/sign_challenge",
                     {{"Content-Type", "application/json"}, {"Origin", "https://loja.example"}},
                     request("4a3f01", challenge));
    const auto bytes_reply = post_json(port(), "/sign_bytes", request("4A3F01", digest));
    const auto pdf_reply = post_json(port(), "/sign_pdf", request("4A3F01", base64::encode(pdf)));
    ASSERT_EQ(challenge_reply.status, 200);
    ASSERT_EQ(bytes_reply.status, 200);
    ASSERT_EQ(pdf_reply.status, 200);

    const auto record = lines();
    ASSERT_EQ(record.size(), 3u);
    const value signer_value =
        boost::json::object{{"common_name", "TITULAR DE TESTE:12345678909"}, {"serial", "4A3F01"}};
    // The challenge: its UTF-8 bytes' digest, the page's origin and the serial as asked.
    EXPECT_EQ(record[0].at("origin"), "https://loja.example");
    EXPECT_EQ(record[0].at("route"), "/sign_challenge");
    EXPECT_EQ(record[0].at("serial"), "4a3f01");
    EXPECT_EQ(record[0].at("status"), 200);
    EXPECT_EQ(record[0].at("outcome"), "ok");
    EXPECT_EQ(text(record[0].at("sha256")), sha256_of(challenge));
    EXPECT_EQ(record[0].at("signed_pdf_sha256"), nullptr);
    EXPECT_EQ(record[0].at("certificate"), signer_value);
    // The digest: as given, for it already is the document's SHA-256.
    EXPECT_EQ(record[1].at("origin"), nullptr);
    EXPECT_EQ(record[1].at("route"), "/sign_bytes");
    EXPECT_EQ(text(record[1].at("sha256")),
              chancela::hex({reinterpret_cast<const std::uint8_t*>(digest_bytes.data()), 32}));
    EXPECT_EQ(record[1].at("certificate"), signer_value);
    // The PDF: the posted file's digest and that of the file the reply returned.
    const auto returned =
        base64::decode(boost::json::parse(pdf_reply.body).at("pdf_assinado").as_string());
    ASSERT_TRUE(returned.has_value());
    EXPECT_EQ(record[2].at("route"), "/sign_pdf");
    EXPECT_EQ(text(record[2].at("sha256")), sha256_of(pdf));
    EXPECT_EQ(text(record[2].at("signed_pdf_sha256")), chancela::sha256_hex(*returned).value());
    EXPECT_NE(record[2].at("signed_pdf_sha256"), record[2].at("sha256"));
    EXPECT_EQ(record[2].at("certificate"), signer_value);

    // Never what was signed itself: only its digest is in the record.
    const std::string written = file_text(dir_.path() / "atividade.jsonl");
    const std::vector<std::string> contents = {base64::encode(pdf), digest, "desafio", "%PDF"};
    for (const std::string& secret : contents) {
        EXPECT_EQ(written.find(secret), std::string::npos) << secret;
    }
    const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    for (const auto& line : record) {
        EXPECT_TRUE(std::regex_match(text(line.at("time")), time)) << line.at("time");
    }
}

TEST_F(ActivityRecord, FailuresAreRecordedWithTheirStatusAndText) {
    // Each posts the Base64 text of "x": the record keeps the digest of what would have been
    // signed (the text itself for a challenge, nothing for a digest of the wrong size).
    const std::string frase = base64::encode("x");
    struct Case {
        std::string route;
        std::string serial;
        int status;
        std::string outcome;
        value sha256;
    };
    const std::vector<Case> cases = {
        {"/sign_challenge", "erro", 400, "Certificado com serial erro não encontrado",
         value(sha256_of(frase))},
        {"/sign_bytes", "erro", 400, "Certificado com serial erro não encontrado", nullptr},
        {"/sign_pdf", "erro", 400, "Certificado com serial erro não encontrado",
         value(sha256_of("x"))},
        {"/sign_challenge", "falha", 500,
         "Erro interno: Blocking thread pool is shut down unexpectedly", value(sha256_of(frase))},
        {"/sign_bytes", "falha", 500,
         "Erro interno: Blocking thread pool is shut down unexpectedly", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(post_json(port(), c.route, request(c.serial, frase)).status, c.status);
    }
    EXPECT_EQ(send_request(port(), "GET", "/certificates").status, 200);
    const auto record = lines();
    ASSERT_EQ(record.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].route + " " + cases[i].serial);
        EXPECT_EQ(text(record[i].at("route")), cases[i].route);
        EXPECT_EQ(text(record[i].at("serial")), cases[i].serial);
        EXPECT_EQ(record[i].at("status"), cases[i].status);
        EXPECT_EQ(text(record[i].at("outcome")), cases[i].outcome);
        EXPECT_EQ(record[i].at("sha256"), cases[i].sha256);
        EXPECT_EQ(record[i].at("certificate"), nullptr);
    }
    // The listing: no serial, nothing signed.
    const auto& listing = record.back();
    EXPECT_EQ(listing.at("route"), "/certificates");
    EXPECT_EQ(listing.at("serial"), nullptr);
    EXPECT_EQ(listing.at("status"), 200);
    EXPECT_EQ(listing.at("outcome"), "ok");
    EXPECT_EQ(listing.at("sha256"), nullptr);
}

TEST_F(ActivityRecord, RequestsThatReachNoBackEndAreNotRecorded) {
    EXPECT_EQ(send_request(port(), "POST", "/sign_bytes", {{"Content-Type", "text/plain"}},
                           request("s", "f"))
                  .status,
              400);
    EXPECT_EQ(post_json(port(), "/sign_bytes", R"({"serial":"s"})").status, 400);
    EXPECT_EQ(send_request(port(), "GET", "/nada").status, 404);
    EXPECT_EQ(send_request(port(), "GET", "/sign_pdf").status, 405);
    EXPECT_EQ(send_raw(port(), "GET /certificates HTTP/1.1\r\nHost: evil.example\r\n\r\n").status,
              403);
    EXPECT_EQ(
        send_request(port(), "OPTIONS", "/sign_pdf",
                     {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "POST"}})
            .status,
        200);
    EXPECT_TRUE(lines().empty());
}

TEST_F(ActivityRecord, FiftyConcurrentRequestsGiveFiftyWholeLines) {
    std::vector<std::future<int>> replies;
    for (int i = 0; i < 50; ++i) {
        replies.push_back(std::async(std::launch::async, [this, i] {
            // Serials of different lengths make lines of different lengths.
            const std::string serial = "serial-" + std::to_string(i) + std::string(i * 40, 'F');
            return post_json(port(), i % 2 ? "/sign_challenge" : "/sign_bytes",
                             request(serial, "frase " + std::to_string(i)))
                .status;
        }));
    }
    for (auto& reply : replies) {
        EXPECT_EQ(reply.get(), 200);
    }
    const auto record = lines();
    ASSERT_EQ(record.size(), 50u);
    std::set<std::string> serials;
    for (const auto& line : record) {
        serials.insert(text(line.at("serial")));
    }
    EXPECT_EQ(serials.size(), 50u);
}

TEST(ActivityRecordFailure, ARecordThatCannotBeWrittenNeverFailsTheRequest) {
    TempDir dir;
    ApplicationOptions options;
    options.activity = http::activity_to_file(
        std::make_shared<RecordFile>(dir.path() / "falta" / "atividade.jsonl", 1024, 1));
    ServerSettings settings;
    settings.workers = 1;
    InProcessServer server(fake_backends(), settings, std::move(options));
    HttpReply reply;
    const std::string err =
        stderr_of([&] { reply = post_json(server.port(), "/sign_bytes", request("s", "f")); });
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"assinatura":"s","certificado":"f"})");
    EXPECT_EQ(err, "Registro de atividade não gravado: Não foi possível gravar em " +
                       (dir.path() / "falta" / "atividade.jsonl").string() +
                       ": No such file or directory\n");
}

TEST(ActivityLine, HasItsMembersInOrderWithNullForWhatIsMissing) {
    using namespace std::chrono;
    http::Activity activity;
    activity.origin = "https://loja.example\xff";
    activity.route = "/sign_bytes";
    activity.serial = "01";
    activity.status = 400;
    activity.outcome = "linha\nquebrada \"entre aspas\"";
    activity.certificate_serial = "0A";
    EXPECT_EQ(
        http::activity_line(activity, sys_days(2026y / December / 16) + 10h + 4min + 5s + 123ms),
        R"({"time":"2026-12-16T10:04:05.123Z","origin":"https://loja.example?",)"
        R"("route":"/sign_bytes","serial":"01","status":400,)"
        R"("outcome":"linha\nquebrada \"entre aspas\"","sha256":null,"signed_pdf_sha256":null,)"
        R"("certificate":{"common_name":null,"serial":"0A"}})");
}

TEST(ActivityLine, KeepsEveryLineOneJsonLineWhateverTheCallerSent) {
    http::Activity activity;
    activity.origin = "https://loja.example";
    activity.route = "/sign_challenge";
    activity.serial = "0A\x7f\xc2\x85\xe2\x80\xa8\xe2\x80\xa9\xff";
    activity.status = 400;
    activity.outcome = "Certificado com serial " + std::string(5000, 'F') + " não encontrado";
    const std::string line = http::activity_line(activity, std::chrono::system_clock::now());
    EXPECT_NE(line.find(R"("serial":"0A\u007f\u0085\u2028\u2029?")"), std::string::npos) << line;
    const value parsed = boost::json::parse(line);
    EXPECT_EQ(text(parsed.at("serial")), "0A\x7f\xc2\x85\xe2\x80\xa8\xe2\x80\xa9?");
    EXPECT_EQ(text(parsed.at("outcome")), "Certificado com serial " + std::string(41, 'F') + "…(" +
                                              std::to_string(activity.outcome.size()) +
                                              " bytes, sha256 " +
                                              chancela::sha256_hex(activity.outcome).value() + ")");
}

// A name the back end could not read from the certificate is left out of the record, the other
// one stays.
TEST(NoteEvidence, KeepsEachNameTheBackEndRead) {
    struct Case {
        CertificateNames names;
        std::optional<std::string> name;
        std::optional<std::string> serial;
    };
    const std::vector<Case> cases = {
        {{"TITULAR DE TESTE:12345678909", "4A3F01"}, "TITULAR DE TESTE:12345678909", "4A3F01"},
        {{"", "7B"}, std::nullopt, "7B"},
        {{"SEM SERIAL", ""}, "SEM SERIAL", std::nullopt},
        {{}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        http::Activity activity;
        Evidence evidence;
        evidence.certificate = c.names;
        http::note_evidence(activity, evidence);
        EXPECT_EQ(activity.certificate_name, c.name) << c.names.common_name;
        EXPECT_EQ(activity.certificate_serial, c.serial) << c.names.serial;
    }
}

} // namespace
} // namespace chancela::test
