#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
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
};

// How a request was decided, for the activity record and the reply.
struct Decision {
    bool allowed = false;
    std::string_view by;     // "window", "remembered", "list", "off"
    std::string_view answer; // "once", "always", "refused", "timeout"; "allowed" without a window
    std::string refusal;     // the text of the 403, when refused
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
    // window showed, and each other one that waited is asked in turn.
    std::optional<Decision> decide(std::optional<std::string_view> origin, Operation operation,
                                   const Describe& describe);

    const GateSettings& settings() const { return settings_; }

private:
    Answer ask(const std::string& site, bool rememberable, Operation operation,
               const Describe& describe);
    Answer show(const std::string& site, bool rememberable, Operation operation,
                const Describe& describe);

    GateSettings settings_;
    Prompt prompt_;
    std::mutex mutex_;                                          // guards pending_
    std::map<std::string, std::shared_future<Answer>> pending_; // origins with a window to come
    std::mutex window_;                                         // one window at a time
};

// The text of the 403 for a refusal and for a question left unanswered.
inline constexpr std::string_view refused_text =
    "Pedido recusado: o usuário não permitiu que este site use os certificados deste computador.";
std::string timed_out_text(std::chrono::milliseconds timeout);

} // namespace chancela::consent
