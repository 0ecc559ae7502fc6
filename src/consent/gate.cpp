#include "consent/gate.hpp"

#include <exception>

#include "comum/console.hpp"
#include "comum/text.hpp"

namespace chancela::consent {
namespace {

Decision allowed_by(std::string_view by) {
    return {true, by, "allowed", {}};
}

} // namespace

std::string timed_out_text(std::chrono::milliseconds timeout) {
    return format("Pedido recusado: o usuário não respondeu em {} segundos.",
                  std::chrono::ceil<std::chrono::seconds>(timeout).count());
}

std::optional<Decision> Gate::decide(std::optional<std::string_view> origin, Operation operation,
                                     const Describe& describe) {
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
        return Decision{true, "remembered", "always", {}};
    }
    switch (ask(site.value_or(std::string(*origin)), site.has_value(), operation, describe)) {
    case Answer::once:
        return Decision{true, "window", "once", {}};
    case Answer::always:
        return Decision{true, "window", "always", {}};
    case Answer::refused:
        return Decision{false, "window", "refused", std::string(refused_text)};
    case Answer::timed_out:
        return Decision{false, "window", "timeout", timed_out_text(settings_.timeout)};
    }
    return Decision{false, "window", "refused", std::string(refused_text)};
}

Answer Gate::ask(const std::string& site, bool rememberable, Operation operation,
                 const Describe& describe) {
    for (;;) {
        std::promise<Answer> promise;
        std::shared_future<Answer> answer;
        bool asks = false;
        {
            const std::lock_guard lock(mutex_);
            if (const auto open = pending_.find(site); open != pending_.end()) {
                answer = open->second;
            } else {
                answer = promise.get_future().share();
                pending_.emplace(site, answer);
                asks = true;
            }
        }
        if (asks) {
            const Answer given = show(site, rememberable, operation, describe);
            {
                // Requests that come from now on are decided anew: by the file, or by a window.
                const std::lock_guard lock(mutex_);
                pending_.erase(site);
            }
            promise.set_value(given);
            return given;
        }
        // A refusal, or "always", holds for every request of the site that waited for it; "once"
        // was said of the request the window showed, and another one asks in turn.
        if (const Answer given = answer.get(); given != Answer::once) {
            return given;
        }
    }
}

Answer Gate::show(const std::string& site, bool rememberable, Operation operation,
                  const Describe& describe) {
    Answer given = Answer::refused;
    try {
        const std::lock_guard one_window(window_);
        Question question{site, rememberable, operation, std::nullopt, std::nullopt};
        if (describe) {
            describe(question);
        }
        given = prompt_(question, settings_.timeout);
    } catch (const std::exception& error) {
        console::err(format("Janela de consentimento: {}", error.what()));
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
            console::err(
                format("Não foi possível lembrar a permissão de {}: {}", site, saved.error()));
        }
    }
    return given;
}

} // namespace chancela::consent
