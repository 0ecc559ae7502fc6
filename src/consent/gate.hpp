#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "consent/question.hpp"
#include "consent/sites.hpp"

// Whether a site may use the user's certificates: the user decides, in a window, per origin.
namespace chancela::consent {

struct GateSettings {
    // "janela_de_consentimento": false on managed machines that rely on "origens_permitidas".
    bool window = true;
    // Whether "origens_permitidas" holds a list: the origins it lets in are decided by it.
    bool allow_list = false;
    // The remembered sites; nothing: no state folder, nothing is remembered.
    std::optional<RememberedSites> sites;
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // Requests that may wait for a window at once, of one site and in all: each holds a thread
    // of its worker's blocking pool while it waits.
    std::size_t waiting_per_site = 8;
    std::size_t waiting = 64;
    // Told, under the gate's lock, each time a request starts to wait for another request's
    // window or answer: for an observer that must know a request is queued before it goes on
    // (the tests). The service sets none.
    std::function<void()> queued{};
};

// Why a request was turned away; `user` when the user refused or did not answer.
enum class Refusal { user, site_busy, busy, caller_gone };

// How a request was decided, for the activity record and the reply.
struct Decision {
    bool allowed = false;
    std::string_view by;     // "window", "remembered", "list", "off"; "queue" when never asked
    std::string_view answer; // "once", "always", "refused", "timeout"; "allowed" without a
                             // window; "busy" and "gone" in the queue
    std::string refusal;     // the text of the refusal
    Refusal why = Refusal::user;
};

// Asks the user; ask_in_window in the service, a stand-in in tests.
using Prompt = std::function<Answer(const Question& question, std::chrono::milliseconds timeout)>;

// Fills in the question's certificate and PDF, when a window is to show them.
using Describe = std::function<void(Question& question)>;

class Gate {
public:
    Gate(GateSettings settings, Prompt prompt)
        : settings_(std::move(settings)), prompt_(std::move(prompt)) {}

    // Decides a request whose Origin header is `origin` (nothing: a program of this machine, not
    // a page, which is not asked). Without a window or a list, an origin not remembered gets a
    // window; a request of an origin whose window is open (or waiting its turn) waits for the
    // same answer, and windows of different origins come one after another. Blocks meanwhile.
    // A refusal and "always" hold for every request that waited; "once" allows the request the
    // window showed, and each other one that waited is asked in turn. A request is turned away
    // at once when the site, or the gate, already has as many waiting as the settings allow, and
    // leaves the queue when `gone` is asked to stop (its caller went away). The request is
    // described before it waits for the window of another site, never while holding it.
    std::optional<Decision> decide(std::optional<std::string_view> origin, Operation operation,
                                   const Describe& describe, const std::stop_token& gone = {});

    const GateSettings& settings() const { return settings_; }

private:
    // The requests of one site that wait for a window, and the turns of its questions: each
    // question, when over, counts one more `asked` and leaves its `answer` (nothing when its
    // request went away before the window showed).
    struct Site {
        std::size_t waiting = 0;
        bool asking = false;
        std::uint64_t asked = 0;
        std::optional<Answer> answer;
    };
    class Waiting;

    std::optional<Decision> ask(const std::string& site, bool rememberable, Operation operation,
                                const Describe& describe, const std::stop_token& gone);
    Answer show(const std::string& site, bool rememberable, const Question& question);
    void tell_queued() const;

    GateSettings settings_;
    Prompt prompt_;
    std::mutex mutex_; // guards what follows
    std::condition_variable_any changed_;
    std::map<std::string, Site> sites_; // sites with requests waiting
    std::size_t waiting_ = 0;
    bool window_open_ = false; // one window at a time
};

// The text of the 403 for a refusal and for a question left unanswered.
inline constexpr std::string_view refused_text =
    "Pedido recusado: o usuário não permitiu que este site use os certificados deste computador.";
// The texts of a request turned away because too many wait for the user's answer: of its site,
// or of all sites.
inline constexpr std::string_view site_busy_text =
    "Pedido recusado: já há muitos pedidos deste site esperando a resposta do usuário; tente de "
    "novo depois.";
inline constexpr std::string_view busy_text =
    "Pedido recusado: já há muitos pedidos esperando a resposta do usuário; tente de novo "
    "depois.";
// A request whose caller went away while it waited.
inline constexpr std::string_view gone_text =
    "Pedido abandonado: a conexão foi fechada antes da resposta do usuário.";
std::string timed_out_text(std::chrono::milliseconds timeout);

} // namespace chancela::consent
