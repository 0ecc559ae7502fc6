#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "consent/gate.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace chancela::consent {
namespace {

using namespace std::chrono_literals;
using test::take;
using test::TempDir;

// A person at the window: answers `answer`, at once or, when `held`, once the test calls
// close(); tells what was shown, and signals `shown` as each window opens.
struct User {
    Answer answer = Answer::once;
    bool held = false;
    std::counting_semaphore<> shown{0};
    std::promise<void> closing;
    std::shared_future<void> closed = closing.get_future().share();
    std::mutex mutex;
    std::vector<Question> asked;
    std::atomic<int> open{0};
    std::atomic<int> most_open{0};

    Prompt prompt() {
        return [this](const Question& question, std::chrono::milliseconds) {
            const int now = ++open;
            most_open = std::max(most_open.load(), now);
            {
                const std::lock_guard lock(mutex);
                asked.push_back(question);
            }
            shown.release();
            if (held) {
                closed.wait();
            }
            --open;
            return answer;
        };
    }
    void close() { closing.set_value(); }
    std::size_t windows() {
        const std::lock_guard lock(mutex);
        return asked.size();
    }
};

class GateTest : public ::testing::Test {
protected:
    RememberedSites sites() const { return RememberedSites(folder_.path() / sites_file_name); }
    // Each request that starts to wait for another's window or answer signals `queued_`.
    GateSettings settings() {
        return {.window = true,
                .allow_list = false,
                .sites = sites(),
                .timeout = 60s,
                .queued = [this] { queued_.release(); }};
    }

    TempDir folder_;
    User user_;
    std::counting_semaphore<> queued_{0};
};

struct Case {
    const char* name;
    std::optional<std::string_view> origin;
    std::vector<std::string> remembered;
    // nothing: not decided at all (a program of this machine)
    std::optional<Decision> expected;
    Answer answer;
    bool window;
    bool allow_list;
    bool asked;
};

TEST_F(GateTest, DecidesByTheListTheSwitchTheFileOrTheUser) {
    const std::string refused(refused_text);
    const std::string timed_out = timed_out_text(60s);
    const Decision remembered{true, "remembered", "always", {}};
    // name, Origin, sites remembered, decision, the user's answer, window on, list, window shown
    const Case cases[] = {
        {"no Origin", std::nullopt, {}, std::nullopt, Answer::refused, true, false, false},
        {"window off",
         "https://a.example",
         {},
         Decision{true, "off", "allowed", {}},
         Answer::refused,
         false,
         false,
         false},
        {"origin list",
         "https://a.example",
         {},
         Decision{true, "list", "allowed", {}},
         Answer::refused,
         true,
         true,
         false},
        {"remembered, default port written",
         "https://a.example",
         {"https://a.example:443"},
         remembered,
         Answer::refused,
         true,
         false,
         false},
        {"remembered, host in any case",
         "HTTP://A.Example:8080",
         {"http://a.example:8080"},
         remembered,
         Answer::refused,
         true,
         false,
         false},
        {"another port is another site",
         "https://a.example:8443",
         {"https://a.example:443"},
         Decision{false, "window", "refused", refused},
         Answer::refused,
         true,
         false,
         true},
        {"allowed once",
         "https://b.example",
         {},
         Decision{true, "window", "once", {}},
         Answer::once,
         true,
         false,
         true},
        {"allowed always",
         "https://b.example",
         {},
         Decision{true, "window", "always", {}},
         Answer::always,
         true,
         false,
         true},
        {"refused",
         "https://b.example",
         {},
         Decision{false, "window", "refused", refused},
         Answer::refused,
         true,
         false,
         true},
        {"unanswered",
         "https://b.example",
         {},
         Decision{false, "window", "timeout", timed_out},
         Answer::timed_out,
         true,
         false,
         true},
        {"an opaque origin",
         "null",
         {"null"},
         Decision{true, "window", "once", {}},
         Answer::once,
         true,
         false,
         true},
        {"an opaque origin is never remembered",
         "null",
         {},
         Decision{true, "window", "once", {}},
         Answer::always,
         true,
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(sites().path());
        for (const auto& site : c.remembered) {
            ASSERT_TRUE(sites().add(site));
        }
        User user;
        user.answer = c.answer;
        GateSettings settings = this->settings();
        settings.window = c.window;
        settings.allow_list = c.allow_list;
        Gate gate(std::move(settings), user.prompt());
        const auto decision = gate.decide(c.origin, Operation::sign_challenge, {});
        ASSERT_EQ(decision.has_value(), c.expected.has_value());
        if (decision) {
            EXPECT_EQ(decision->allowed, c.expected->allowed);
            EXPECT_EQ(decision->by, c.expected->by);
            EXPECT_EQ(decision->answer, c.expected->answer);
            EXPECT_EQ(decision->refusal, c.expected->refusal);
        }
        EXPECT_EQ(user.windows(), c.asked ? 1U : 0U);
        EXPECT_EQ(sites().contains("null"), !c.remembered.empty() && c.remembered[0] == "null");
    }
}

TEST_F(GateTest, TheWindowShowsTheSiteAsSchemeHostAndPortAndWhatIsAsked) {
    user_.answer = Answer::refused;
    Gate gate(settings(), user_.prompt());
    int described = 0;
    (void)gate.decide("https://Assinador.Exemplo.gov.br", Operation::sign_pdf,
                      [&](Question& question) {
                          ++described;
                          question.certificate = CertificateFacts{"0A", "TITULAR", "1"};
                      });
    (void)gate.decide("null", Operation::list_certificates, {});
    ASSERT_EQ(user_.windows(), 2U);
    EXPECT_EQ(user_.asked[0].origin, "https://assinador.exemplo.gov.br:443");
    EXPECT_TRUE(user_.asked[0].rememberable);
    EXPECT_EQ(user_.asked[0].operation, Operation::sign_pdf);
    ASSERT_TRUE(user_.asked[0].certificate);
    EXPECT_EQ(user_.asked[0].certificate->name, "TITULAR");
    EXPECT_EQ(described, 1);
    // A page with no site of its own cannot be remembered.
    EXPECT_EQ(user_.asked[1].origin, "null");
    EXPECT_FALSE(user_.asked[1].rememberable);
}

TEST_F(GateTest, AlwaysIsRememberedUntilRevokedOrTheFileIsDeleted) {
    user_.answer = Answer::always;
    Gate gate(settings(), user_.prompt());
    const auto ask = [&] { return gate.decide("http://127.0.0.1:8080", Operation::sign_data, {}); };

    EXPECT_EQ(ask()->by, "window");
    EXPECT_EQ(ask()->by, "remembered");
    EXPECT_EQ(user_.windows(), 1U);
    EXPECT_EQ(sites().list(), (std::vector<std::string>{"http://127.0.0.1:8080"}));

    ASSERT_EQ(sites().remove("http://127.0.0.1:8080"), true);
    EXPECT_EQ(ask()->by, "window");
    EXPECT_EQ(user_.windows(), 2U);

    std::filesystem::remove(sites().path());
    user_.answer = Answer::once;
    EXPECT_EQ(ask()->by, "window");
    EXPECT_EQ(ask()->by, "window");
    EXPECT_EQ(user_.windows(), 4U);
}

// Requests of one site that arrive while its window is open wait for its answer: a refusal and
// "always" hold for all of them; "once" only for the request the window showed, so that a page
// cannot slip a signature in behind the listing the user allows.
TEST_F(GateTest, RequestsOfOneSiteWaitForItsWindow) {
    struct Waited {
        Answer answer;
        const char* decided;
        std::size_t windows;
    };
    for (const Waited& c : {Waited{Answer::refused, "refused", 1},
                            Waited{Answer::always, "always", 1}, Waited{Answer::once, "once", 4}}) {
        SCOPED_TRACE(c.decided);
        std::filesystem::remove(sites().path());
        User user;
        user.answer = c.answer;
        user.held = true;
        Gate gate(settings(), user.prompt());
        const auto ask = [&gate](Operation operation) {
            return std::async(std::launch::async, [&gate, operation] {
                return gate.decide("https://a.example", operation, {});
            });
        };
        std::vector<std::future<std::optional<Decision>>> requests;
        requests.push_back(ask(Operation::list_certificates));
        EXPECT_TRUE(take(user.shown));
        for (int i = 0; i < 3; ++i) {
            requests.push_back(ask(Operation::sign_data));
        }
        EXPECT_TRUE(take(queued_, 3)); // all three wait for the answer to the first
        user.close();
        for (auto& request : requests) {
            EXPECT_EQ(request.get()->answer, c.decided);
        }
        EXPECT_EQ(user.windows(), c.windows);
        EXPECT_EQ(user.most_open, 1);
        EXPECT_EQ(user.asked.front().operation, Operation::list_certificates);
    }
}

TEST_F(GateTest, AnAnswerHoldsForTheRequestsThatWaitedNotForLaterOnes) {
    user_.answer = Answer::refused;
    Gate gate(settings(), user_.prompt());
    (void)gate.decide("https://a.example", Operation::list_certificates, {});
    (void)gate.decide("https://a.example", Operation::list_certificates, {});
    EXPECT_EQ(user_.windows(), 2U);
}

TEST_F(GateTest, WindowsOfDifferentSitesComeOneAfterAnother) {
    user_.held = true;
    Gate gate(settings(), user_.prompt());
    const auto ask = [&gate](const char* origin) {
        return std::async(std::launch::async, [&gate, origin] {
            return gate.decide(origin, Operation::sign_challenge, {});
        });
    };
    std::vector<std::future<std::optional<Decision>>> requests;
    requests.push_back(ask("https://a.example"));
    EXPECT_TRUE(take(user_.shown));
    for (const char* origin :
         {"https://b.example", "https://c.example", "https://a.example", "https://b.example"}) {
        requests.push_back(ask(origin));
        EXPECT_TRUE(take(queued_)); // waits for a's window, or for its own site's answer
    }
    user_.close();
    for (auto& request : requests) {
        EXPECT_TRUE(request.get()->allowed);
    }
    EXPECT_EQ(user_.most_open, 1);
    // Each allowed once: the second requests of a and b were asked in turn.
    EXPECT_EQ(user_.windows(), 5U);
}

// A site whose window description waits (for a token another site's signature holds) keeps
// no other site from its window.
TEST_F(GateTest, ASiteBeingDescribedKeepsNoOtherSiteWaiting) {
    Gate gate(settings(), user_.prompt());
    std::promise<void> describing;
    std::promise<void> token_free;
    auto slow = std::async(std::launch::async, [&] {
        return gate.decide("https://lento.example", Operation::sign_pdf, [&](Question&) {
            describing.set_value();
            token_free.get_future().wait();
        });
    });
    describing.get_future().wait();
    auto other = std::async(std::launch::async, [&] {
        return gate.decide("https://outro.example", Operation::list_certificates, {});
    });
    const bool decided = other.wait_for(5s) == std::future_status::ready;
    token_free.set_value();
    EXPECT_TRUE(decided);
    EXPECT_TRUE(other.get()->allowed);
    EXPECT_TRUE(slow.get()->allowed);
}

// Requests waiting for windows are bounded, per site and in all; past a bound a request is
// turned away at once, and a request whose caller went away leaves its place.
TEST_F(GateTest, WaitingRequestsAreBoundedAndLeaveWhenTheirCallerGoes) {
    std::promise<void> opened;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first = true;
    GateSettings bounded = settings();
    bounded.waiting_per_site = 2;
    bounded.waiting = 3;
    Gate gate(std::move(bounded), [&](const Question&, std::chrono::milliseconds) {
        if (first.exchange(false)) {
            opened.set_value();
        }
        released.wait();
        return Answer::refused;
    });
    std::stop_source b_leaves;
    std::vector<std::future<std::optional<Decision>>> held;
    held.push_back(std::async(std::launch::async, [&] {
        return gate.decide("https://a.example", Operation::sign_data, {});
    }));
    opened.get_future().wait(); // a's window is open
    held.push_back(std::async(std::launch::async, [&] {
        return gate.decide("https://a.example", Operation::sign_data, {});
    }));
    auto b = std::async(std::launch::async, [&] {
        return gate.decide("https://b.example", Operation::sign_data, {}, b_leaves.get_token());
    });
    EXPECT_TRUE(take(queued_, 2)); // both wait: a's second for a's answer, b for the window

    struct Turned {
        const char* origin;
        Refusal why;
        std::string_view text;
    };
    for (const Turned& c : {Turned{"https://a.example", Refusal::site_busy, site_busy_text},
                            Turned{"https://c.example", Refusal::busy, busy_text}}) {
        SCOPED_TRACE(c.origin);
        const auto turned = gate.decide(c.origin, Operation::sign_data, {});
        ASSERT_TRUE(turned);
        EXPECT_FALSE(turned->allowed);
        EXPECT_EQ(turned->by, "queue");
        EXPECT_EQ(turned->answer, "busy");
        EXPECT_EQ(turned->why, c.why);
        EXPECT_EQ(turned->refusal, c.text);
    }

    b_leaves.request_stop();
    ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
    const auto left = b.get();
    EXPECT_EQ(left->answer, "gone");
    EXPECT_EQ(left->why, Refusal::caller_gone);
    // b's place is free again: c waits its turn instead of being turned away.
    auto c = std::async(std::launch::async,
                        [&] { return gate.decide("https://c.example", Operation::sign_data, {}); });
    release.set_value();
    for (auto& request : held) {
        EXPECT_EQ(request.get()->answer, "refused");
    }
    EXPECT_EQ(c.get()->answer, "refused");
}

// Whatever a description or a window throws, the request is refused or described with what is
// known, and the site's next requests are asked as usual.
TEST_F(GateTest, AnExceptionWhileAskingLeavesNothingBroken) {
    struct Thrown {
        const char* name;
        bool describe_throws;
        bool prompt_throws;
        const char* answer;
    };
    for (const Thrown& c :
         {Thrown{"description", true, false, "once"}, Thrown{"window", false, true, "refused"}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> windows = 0;
        std::counting_semaphore<> shown{0};
        std::promise<void> go;
        Gate gate(settings(),
                  [&, going = go.get_future().share()](const Question&, std::chrono::milliseconds) {
                      if (windows++ == 0) {
                          shown.release();
                          going.wait(); // until another request of the site waits
                          if (c.prompt_throws) {
                              throw 42;
                          }
                      }
                      return Answer::once;
                  });
        const Describe describe = [&](Question&) {
            if (c.describe_throws) {
                throw std::runtime_error("token ilegível");
            }
        };
        auto first = std::async(std::launch::async, [&] {
            return gate.decide("https://a.example", Operation::sign_data, describe);
        });
        EXPECT_TRUE(take(shown));
        auto waiter = std::async(std::launch::async, [&] {
            return gate.decide("https://a.example", Operation::sign_data, {});
        });
        EXPECT_TRUE(take(queued_));
        go.set_value();
        ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(first.get()->answer, c.answer);
        ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(waiter.get()->answer.empty());
        EXPECT_EQ(gate.decide("https://a.example", Operation::sign_data, {})->answer, "once");
    }
}

TEST(RememberedSites, TheFileIsTheUsersAloneAndAlwaysWhole) {
    TempDir folder;
    const RememberedSites sites(folder.path() / sites_file_name);
    EXPECT_EQ(sites.list(), std::vector<std::string>{});
    EXPECT_FALSE(sites.contains("https://a.example:443"));
    ASSERT_TRUE(sites.add("https://a.example:443"));
    ASSERT_TRUE(sites.add("http://localhost:3000"));
    ASSERT_TRUE(sites.add("https://a.example:443"));
    EXPECT_EQ(sites.list(),
              (std::vector<std::string>{"https://a.example:443", "http://localhost:3000"}));
    EXPECT_EQ(sites.remove("https://b.example:443"), false);

    struct stat info{};
    ASSERT_EQ(::stat(sites.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    std::ifstream in(sites.path());
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text,
              "{\"sempre_permitir\":[\"https://a.example:443\",\"http://localhost:3000\"]}\n");
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(RememberedSites, AFileOfAnotherFormAllowsNothingAndIsNotOverwritten) {
    TempDir folder;
    const RememberedSites sites(folder.path() / sites_file_name);
    for (const char* content : {"", "[\"https://a.example:443\"]", "{\"sempre_permitir\":[1]}",
                                "{\"sempre_permitir\":\"https://a.example:443\"}"}) {
        SCOPED_TRACE(content);
        std::ofstream(sites.path()) << content;
        // The user's own file, whatever the umask: refused for its form, not its mode.
        std::filesystem::permissions(sites.path(), std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write);
        EXPECT_FALSE(sites.contains("https://a.example:443"));
        const auto listed = sites.list();
        ASSERT_FALSE(listed);
        EXPECT_NE(listed.error().find("não está no formato esperado"), std::string::npos);
        EXPECT_FALSE(sites.add("https://b.example:443"));
        std::ifstream in(sites.path());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    }
}

} // namespace
} // namespace chancela::consent
