#include "consent/gate.hpp"

#include <exception>

#include "comum/console.hpp"
#include "comum/log_text.hpp"
#include "comum/text.hpp"

namespace chancela::consent {
namespace {

Decision allowed_by(std::string_view by) {
    return {true, by, "allowed", {}, Refusal::user};
}

Decision from_queue(std::string_view answer, std::string_view text, Refusal why) {
    return {false, "queue", answer, std::string(text), why};
}

Decision decided(Answer answer, std::chrono::milliseconds timeout) {
    switch (answer) {
    case Answer::once:
        return {true, "window", "once", {}, Refusal::user};
    case Answer::always:
        return {true, "window", "always", {}, Refusal::user};
    case Answer::refused:
        break;
    case Answer::timed_out:
        return {false, "window", "timeout", timed_out_text(timeout), Refusal::user};
    }
    return {false, "window", "refused", std::string(refused_text), Refusal::user};
}

// What went wrong in a callback, for standard error: an exception of any kind.
std::string what_failed() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "exceção desconhecida";
    }
}

} // namespace

std::string timed_out_text(std::chrono::milliseconds timeout) {
    return format("Pedido recusado: o usuário não respondeu em {} segundos.",
                  std::chrono::ceil<std::chrono::seconds>(timeout).count());
}

// A request counted among those that wait, from its admission to its end on every path, under
// the gate's lock `lock`: the window it opened closes and the question it was asking ends with it
// (with no answer when none was given), and whoever waits is woken.
class Gate::Waiting {
public:
    Waiting(Gate& gate, std::unique_lock<std::mutex>& lock,
            std::map<std::string, Site>::iterator site)
        : gate_(gate), lock_(lock), site_(site) {
        ++gate_.waiting_;
        ++site_->second.waiting;
    }
    ~Waiting() {
        if (!lock_.owns_lock()) {
            lock_.lock();
        }
        if (window_) {
            gate_.window_open_ = false;
        }
        if (asking_) {
            end_question(std::nullopt);
        }
        --gate_.waiting_;
        if (--site().waiting == 0) {
            gate_.sites_.erase(site_);
        }
        gate_.changed_.notify_all();
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    Site& site() { return site_->second; }
    void start_question() {
        site().asking = true;
        asking_ = true;
    }
    void open_window() {
        gate_.window_open_ = true;
        window_ = true;
    }
    void end_question(std::optional<Answer> answer) {
        if (window_) {
            gate_.window_open_ = false;
            window_ = false;
        }
        site().asking = false;
        site().answer = answer;
        ++site().asked;
        asking_ = false;
        gate_.changed_.notify_all();
    }

private:
    Gate& gate_;
    std::unique_lock<std::mutex>& lock_;
    std::map<std::string, Site>::iterator site_;
    bool asking_ = false;
    bool window_ = false;
};

std::optional<Decision> Gate::decide(std::optional<std::string_view> origin, Operation operation,
                                     const Describe& describe, const std::stop_token& gone) {
    if (!origin) {
        return std::nullopt;
    }
    if (!settings_.window) {
        return allowed_by("off");
    }
    if (settings_.allow_list) {
        // The list already turned away every origin it does not name.
        return allowed_by("list");
    }
    const std::optional<std::string> site = site_of(*origin);
    if (site && settings_.sites && settings_.sites->contains(*site)) {
        return Decision{true, "remembered", "always", {}, Refusal::user};
    }
    return ask(site.value_or(std::string(*origin)), site.has_value(), operation, describe, gone);
}

std::optional<Decision> Gate::ask(const std::string& site, bool rememberable, Operation operation,
                                  const Describe& describe, const std::stop_token& gone) {
    std::unique_lock lock(mutex_);
    if (const auto known = sites_.find(site);
        known != sites_.end() && known->second.waiting >= settings_.waiting_per_site) {
        return from_queue("busy", site_busy_text, Refusal::site_busy);
    }
    if (waiting_ >= settings_.waiting) {
        return from_queue("busy", busy_text, Refusal::busy);
    }
    Waiting waiting(*this, lock, sites_.try_emplace(site).first);
    for (;;) {
        if (waiting.site().asking) {
            // A refusal, or "always", holds for every request of the site that waited for it;
            // "once" was said of the request the window showed, and another one asks in turn, as
            // after a question whose request went away.
            const std::uint64_t turn = waiting.site().asked;
            tell_queued();
            if (!changed_.wait(lock, gone, [&] { return waiting.site().asked != turn; })) {
                return from_queue("gone", gone_text, Refusal::caller_gone);
            }
            if (const auto given = waiting.site().answer; given && *given != Answer::once) {
                return decided(*given, settings_.timeout);
            }
            continue;
        }
        waiting.start_question();
        // Described before waiting for the window of another site: describing may wait for a
        // token that another site's signature holds, and no other site waits behind that.
        lock.unlock();
        Question question{site, rememberable, operation, std::nullopt, std::nullopt};
        try {
            if (describe) {
                describe(question);
            }
        } catch (...) {
            console::err(format("Janela de consentimento: {}", what_failed()));
        }
        lock.lock();
        if (window_open_) {
            tell_queued();
        }
        if (!changed_.wait(lock, gone, [&] { return !window_open_; })) {
            return from_queue("gone", gone_text, Refusal::caller_gone);
        }
        waiting.open_window();
        lock.unlock();
        const Answer given = show(site, rememberable, question);
        lock.lock();
        waiting.end_question(given);
        return decided(given, settings_.timeout);
    }
}

void Gate::tell_queued() const {
    if (settings_.queued) {
        settings_.queued();
    }
}

Answer Gate::show(const std::string& site, bool rememberable, const Question& question) {
    Answer given = Answer::refused;
    try {
        given = prompt_(question, settings_.timeout);
    } catch (...) {
        console::err(format("Janela de consentimento: {}", what_failed()));
    }
    if (given == Answer::always && !rememberable) {
        // A page with no site of its own is never remembered: "always" would take in them all.
        given = Answer::once;
    }
    if (given == Answer::always) {
        const auto saved =
            settings_.sites ? settings_.sites->add(site)
                            : std::unexpected(std::string("sem pasta de estado, nada é lembrado"));
        if (!saved) {
            // The site is the page's origin, a caller's value: bounded as the log shows those.
            console::err(format("Não foi possível lembrar a permissão de {}: {}",
                                log_text::bounded(site), saved.error()));
        }
    }
    return given;
}

} // namespace chancela::consent
