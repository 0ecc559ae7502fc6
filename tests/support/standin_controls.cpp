#include "support/standin_controls.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace chancela::standin {
namespace {

thread_local bool tracing = false;
thread_local std::vector<std::string> traced;

class Controls final : public Hooks {
public:
    // The one instance, installed on first use.
    static Controls& instance() {
        static Controls controls;
        [[maybe_unused]] static const bool installed = (install_hooks(&controls), true);
        return controls;
    }

    void fail(Failure failure) {
        const std::lock_guard lock(mutex_);
        failures_.push_back(std::move(failure));
    }
    void configure_key(const std::string& identity, KeySettings settings) {
        const std::lock_guard lock(mutex_);
        keys_[identity] = std::move(settings);
    }
    void set_foreground_window(HWND window) {
        const std::lock_guard lock(mutex_);
        foreground_ = window;
    }
    void answer_dialogs(DialogUser user) {
        const std::lock_guard lock(mutex_);
        dialog_user_ = std::move(user);
    }
    void reset() {
        const std::lock_guard lock(mutex_);
        failures_.clear();
        keys_.clear();
        foreground_ = nullptr;
        dialog_user_ = nullptr;
    }

    std::optional<DWORD> failure(Call call, std::string_view identity, DWORD argument) override {
        const std::lock_guard lock(mutex_);
        const auto match = std::ranges::find_if(failures_, [&](const Failure& f) {
            return f.call == call && (f.identity.empty() || f.identity == identity) &&
                   (f.argument == 0 || f.argument == argument);
        });
        return match == failures_.end() ? std::nullopt : std::optional<DWORD>(match->error);
    }
    KeySettings key_settings(std::string_view identity) override {
        const std::lock_guard lock(mutex_);
        const auto it = keys_.find(identity);
        return it == keys_.end() ? KeySettings{} : it->second;
    }
    HWND foreground_window() override {
        const std::lock_guard lock(mutex_);
        return foreground_;
    }
    DialogAnswer dialog(const TASKDIALOGCONFIG& config) override {
        DialogUser user;
        {
            const std::lock_guard lock(mutex_);
            user = dialog_user_;
        }
        // The user may take their time: no lock is held meanwhile.
        return user ? user(config) : DialogAnswer{};
    }
    void called(std::string_view call) override {
        if (tracing) {
            traced.emplace_back(call);
        }
    }

private:
    std::mutex mutex_;
    std::vector<Failure> failures_;
    std::map<std::string, KeySettings, std::less<>> keys_;
    HWND foreground_ = nullptr;
    DialogUser dialog_user_;
};

} // namespace

void fail(Failure failure) {
    Controls::instance().fail(std::move(failure));
}

void configure_key(const std::string& identity, KeySettings settings) {
    Controls::instance().configure_key(identity, std::move(settings));
}

void answer_dialogs(DialogUser user) {
    Controls::instance().answer_dialogs(std::move(user));
}

void set_foreground_window(HWND window) {
    Controls::instance().set_foreground_window(window);
}

void start_trace() {
    (void)Controls::instance();
    tracing = true;
    traced.clear();
}

std::vector<std::string> take_trace() {
    tracing = false;
    return std::exchange(traced, {});
}

void reset() {
    Controls::instance().reset();
}

} // namespace chancela::standin
