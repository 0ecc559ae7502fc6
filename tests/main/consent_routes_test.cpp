// Every route asks the consent gate before its back end: a refusal is a 403 in the route's own
// error shape that reaches no back end, and the record says how each page's request was decided.
#include <atomic>
#include <future>
#include <mutex>
#include <semaphore>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "comum/base64.hpp"
#include "comum/digest.hpp"
#include "consent/gate.hpp"
#include "support/eventually.hpp"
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

// A user who leaves the first window open until the test releases it and answers the others at
// once.
struct FirstWindowHeld {
    std::promise<void> opened;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first = true;

    std::function<void()> hook() {
        return [this] {
            if (first.exchange(false)) {
                opened.set_value();
                released.wait();
            }
        };
    }
};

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
        backends_.assinar_pdf = [this, sign = backends_.assinar_pdf](http::PdfToSign request) {
            ++signed_;
            return sign(std::move(request));
        };
    }

    // A server whose gate the user answers with `answer`, recording what the windows showed;
    // `before` runs before each answer.
    std::unique_ptr<InProcessServer> serve(Answer answer, bool window = true,
                                           std::size_t waiting_per_site = 8,
                                           std::function<void()> before = {}) {
        consent::GateSettings settings{
            .window = window,
            .allow_list = false,
            .sites = consent::RememberedSites(folder_.path() / consent::sites_file_name),
            .timeout = 60s,
            .waiting_per_site = waiting_per_site,
            .queued = [this] { queued_.release(); }};
        ApplicationOptions options;
        options.consent = std::make_shared<consent::Gate>(
            std::move(settings),
            [this, answer, before = std::move(before)](const consent::Question& question, auto) {
                {
                    const std::lock_guard lock(mutex_);
                    asked_.push_back(question);
                }
                if (before) {
                    before();
                }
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
    // A signal for each request that starts to wait for another's window or answer.
    std::counting_semaphore<> queued_{0};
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
    EXPECT_EQ(asked_[3].pdf->sha256, sha256_hex(std::string_view("%PDF-1.7 documento")));
    EXPECT_EQ(asked_[3].origin, "http://localhost:3000");
}

// A page that closes its connection while its request waits for a window takes the request out
// of the queue: the site's next request is asked, not turned away, and the record says the first
// one's caller went.
TEST_F(ConsentRoutes, ARequestWhoseConnectionClosedLeavesTheQueue) {
    FirstWindowHeld window;
    const auto server = serve(Answer::once, true, 1, window.hook());
    const Route listing = routes().front();
    auto a =
        std::async(std::launch::async, [&] { return send(*server, listing, "https://a.exemplo"); });
    window.opened.get_future().wait(); // a's window is open

    {
        // b's first request waits for the window, then its page goes away.
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::address_v4::loopback(), server->port()});
        const std::string head =
            "GET /certificates HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
            "\r\nOrigin: https://b.exemplo\r\n\r\n";
        boost::asio::write(socket, boost::asio::buffer(head));
        EXPECT_TRUE(take(queued_));
    }
    const auto gone = [this] {
        const std::lock_guard lock(mutex_);
        return std::ranges::any_of(records_, [](const http::Activity& record) {
            return record.consent && record.consent->answer == "gone";
        });
    };
    EXPECT_TRUE(eventually(gone));

    auto b =
        std::async(std::launch::async, [&] { return send(*server, listing, "https://b.exemplo"); });
    EXPECT_TRUE(take(queued_)); // it waits its turn, not turned away
    window.release.set_value();
    EXPECT_EQ(a.get().status, 200);
    EXPECT_EQ(b.get().status, 200);
    const std::lock_guard lock(mutex_);
    EXPECT_EQ(asked_.size(), 2U);
}

// Past the bound of requests waiting for a site's window, a request gets 429 in its route's
// shape, at once.
TEST_F(ConsentRoutes, TooManyWaitingRequestsOfASiteAre429InTheRoutesShape) {
    FirstWindowHeld window;
    const auto server = serve(Answer::refused, true, 1, window.hook());
    const auto all = routes();
    auto held = std::async(std::launch::async,
                           [&] { return send(*server, all.front(), "https://a.exemplo"); });
    window.opened.get_future().wait();
    const std::string busy(consent::site_busy_text);
    for (const Route& route : all) {
        SCOPED_TRACE(route.target);
        const HttpReply reply = send(*server, route, "https://a.exemplo");
        EXPECT_EQ(reply.status, 429);
        EXPECT_EQ(reply.body, route.refusal.starts_with("{") ? R"({"error":")" + busy + "\"}"
                                                             : "\"" + busy + "\"");
    }
    window.release.set_value();
    EXPECT_EQ(held.get().status, 403);
    EXPECT_EQ(signed_, 0);
}

// A back end that ends abnormally still leaves the consent decision and the posted file's
// digest in the record.
TEST_F(ConsentRoutes, ABackEndThatThrowsKeepsTheDecisionAndTheDigestInTheRecord) {
    backends_.assinar_pdf = [](const http::PdfToSign&) -> http::Backends::Pdf {
        throw std::runtime_error("falha");
    };
    const auto server = serve(Answer::once);
    const Route pdf = routes().back();
    const HttpReply reply = send(*server, pdf, "https://a.exemplo");
    EXPECT_EQ(reply.status, 500);
    const std::lock_guard lock(mutex_);
    ASSERT_EQ(records_.size(), 1U);
    ASSERT_TRUE(records_[0].consent);
    EXPECT_EQ(records_[0].consent->answer, "once");
    EXPECT_EQ(records_[0].sha256, asked_.at(0).pdf->sha256);
    EXPECT_EQ(records_[0].status, 500U);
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
