// Every route asks the consent gate before its back end: a refusal is a 403 in the route's own
// error shape that reaches no back end, and the record says how each page's request was decided.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "comum/base64.hpp"
#include "consent/gate.hpp"
#include "support/fake_backends.hpp"
#include "support/http_client.hpp"
#include "support/in_process_server.hpp"
#include "support/temp_dir.hpp"

namespace chancela::test {
namespace {

using namespace std::chrono_literals;
using consent::Answer;

struct Route {
    std::string method;
    std::string target;
    std::string body;
    std::string refusal; // the 403's body
};

std::vector<Route> routes() {
    const std::string refused(consent::refused_text);
    const std::string pdf = base64::encode(std::string_view("%PDF-1.7 documento"));
    return {
        {"GET", "/certificates", "", "\"" + refused + "\""},
        {"POST", "/sign_challenge", R"({"serial":"0A1B","frase":"desafio"})",
         "\"" + refused + "\""},
        {"POST", "/sign_bytes", R"({"serial":"0A1B","frase":"AAAA"})",
         R"({"error":")" + refused + "\"}"},
        {"POST", "/sign_pdf", R"({"serial":"0A1B","frase":")" + pdf + "\"}",
         R"({"error":")" + refused + "\"}"},
    };
}

class ConsentRoutes : public ::testing::Test {
protected:
    ConsentRoutes() {
        backends_ = fake_backends();
        backends_.listar_certificados = [this] {
            ++listed_;
            return CertificateList(std::vector<CertificadoBruto>{
                {"TITULAR EXEMPLO:12345678909", "", "0A1B", "31/12/2030"}});
        };
        for (auto* slot : {&backends_.assinar_frase, &backends_.assinar_dados}) {
            *slot = [this, sign = *slot](std::string serial, std::string frase) {
                ++signed_;
                return sign(std::move(serial), std::move(frase));
            };
        }
        backends_.assinar_pdf = [this, sign = backends_.assinar_pdf](http::PdfRequest request) {
            ++signed_;
            return sign(std::move(request));
        };
    }

    // A server whose gate the user answers with `answer`, recording what the windows showed.
    std::unique_ptr<InProcessServer> serve(Answer answer, bool window = true) {
        consent::GateSettings settings{
            .window = window,
            .allow_list = false,
            .sites = consent::RememberedSites(folder_.path() / consent::sites_file_name),
            .timeout = 60s};
        ApplicationOptions options;
        options.consent = std::make_shared<consent::Gate>(
            std::move(settings), [this, answer](const consent::Question& question, auto) {
                const std::lock_guard lock(mutex_);
                asked_.push_back(question);
                return answer;
            });
        options.activity = [this](const http::Activity& activity) {
            const std::lock_guard lock(mutex_);
            records_.push_back(activity);
        };
        return std::make_unique<InProcessServer>(backends_, ServerSettings{}, std::move(options));
    }

    static HttpReply send(const InProcessServer& server, const Route& route,
                          std::optional<std::string> origin) {
        Headers headers{{"Content-Type", "application/json"}};
        if (origin) {
            headers.emplace_back("Origin", *origin);
        }
        return send_request(server.port(), route.method, route.target, headers, route.body);
    }

    http::Backends backends_;
    TempDir folder_;
    std::atomic<int> listed_{0};
    std::atomic<int> signed_{0};
    std::mutex mutex_;
    std::vector<consent::Question> asked_;
    std::vector<http::Activity> records_;
};

TEST_F(ConsentRoutes, ARefusalIsA403InTheRoutesShapeThatReachesNoBackEnd) {
    const auto server = serve(Answer::refused);
    for (const Route& route : routes()) {
        SCOPED_TRACE(route.target);
        const HttpReply reply = send(*server, route, "https://outro.exemplo");
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, route.refusal);
        EXPECT_EQ(reply.header("access-control-allow-origin"), "https://outro.exemplo");
    }
    EXPECT_EQ(signed_, 0);
    const std::lock_guard lock(mutex_);
    ASSERT_EQ(records_.size(), 4U);
    for (const auto& record : records_) {
        EXPECT_EQ(record.status, 403U);
        ASSERT_TRUE(record.consent);
        EXPECT_EQ(record.consent->by, "window");
        EXPECT_EQ(record.consent->answer, "refused");
    }
}

TEST_F(ConsentRoutes, EachRouteIsDecidedByTheWindowTheFileTheSwitchOrNotAtAll) {
    struct Case {
        const char* name;
        std::optional<std::string> origin;
        std::optional<std::pair<std::string, std::string>> recorded; // by, answer
        Answer answer;
        int status;
        bool window;
        bool remembered;
        bool asked;
    };
    // name, Origin, the record's consent, the user's answer, status, window on, site remembered,
    // window shown
    const Case cases[] = {
        {"allowed once", "https://a.exemplo", std::pair{"window", "once"}, Answer::once, 200, true,
         false, true},
        {"remembered", "https://a.exemplo", std::pair{"remembered", "always"}, Answer::refused, 200,
         true, true, false},
        {"window off", "https://a.exemplo", std::pair{"off", "allowed"}, Answer::refused, 200,
         false, false, false},
        {"no Origin", std::nullopt, std::nullopt, Answer::refused, 200, true, false, false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(folder_.path() / consent::sites_file_name);
        if (c.remembered) {
            ASSERT_TRUE(consent::RememberedSites(folder_.path() / consent::sites_file_name)
                            .add("https://a.exemplo:443"));
        }
        const auto server = serve(c.answer, c.window);
        for (const Route& route : routes()) {
            SCOPED_TRACE(std::string(c.name) + " " + route.target);
            asked_.clear();
            records_.clear();
            EXPECT_EQ(send(*server, route, c.origin).status, c.status);
            const std::lock_guard lock(mutex_);
            EXPECT_EQ(asked_.size(), c.asked ? 1U : 0U);
            ASSERT_EQ(records_.size(), 1U);
            const auto& consent = records_.front().consent;
            ASSERT_EQ(consent.has_value(), c.recorded.has_value());
            if (consent) {
                EXPECT_EQ(std::pair(consent->by, consent->answer), *c.recorded);
            }
        }
    }
}

TEST_F(ConsentRoutes, TheWindowNamesTheCertificateAndTheDocument) {
    const auto server = serve(Answer::refused);
    const auto all = routes();
    for (const Route& route : all) {
        (void)send(*server, route, "http://localhost:3000");
    }
    const std::lock_guard lock(mutex_);
    ASSERT_EQ(asked_.size(), 4U);
    EXPECT_EQ(asked_[0].operation, consent::Operation::list_certificates);
    EXPECT_FALSE(asked_[0].certificate);
    for (std::size_t i : {1U, 2U}) {
        ASSERT_TRUE(asked_[i].certificate);
        EXPECT_EQ(asked_[i].certificate->name, "TITULAR EXEMPLO");
        EXPECT_EQ(asked_[i].certificate->document, "123.456.789-09");
    }
    // The fake token holds no certificate: the window shows the serial alone.
    ASSERT_TRUE(asked_[3].certificate);
    EXPECT_EQ(asked_[3].certificate->serial, "0A1B");
    EXPECT_EQ(asked_[3].certificate->name, "");
    ASSERT_TRUE(asked_[3].pdf);
    EXPECT_EQ(asked_[3].pdf->size, std::string_view("%PDF-1.7 documento").size());
    EXPECT_EQ(asked_[3].pdf->sha256.size(), 64U);
    EXPECT_EQ(asked_[3].origin, "http://localhost:3000");
}

TEST_F(ConsentRoutes, TheStoreFormOfASerialFindsTheListedCertificate) {
    const auto server = serve(Answer::refused);
    (void)send(*server, {"POST", "/sign_challenge", R"({"serial":"000a1b","frase":"d"})", ""},
               "https://a.exemplo");
    const std::lock_guard lock(mutex_);
    ASSERT_EQ(asked_.size(), 1U);
    ASSERT_TRUE(asked_[0].certificate);
    EXPECT_EQ(asked_[0].certificate->name, "TITULAR EXEMPLO");
}

} // namespace
} // namespace chancela::test
