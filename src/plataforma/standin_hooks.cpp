// The installed hooks and the count of open handles, read by the stand-in's calls.

#include <array>
#include <atomic>

#include "plataforma/standin_state.hpp"

namespace chancela::standin {
namespace {

std::atomic<Hooks*> installed{nullptr};
std::array<std::atomic<std::ptrdiff_t>, 4> open_handles{};

} // namespace

void install_hooks(Hooks* hooks) {
    installed.store(hooks);
}

LiveHandles live_handles() {
    const auto count = [](Kind kind) {
        return static_cast<std::size_t>(open_handles[static_cast<std::size_t>(kind)].load());
    };
    return {count(Kind::store), count(Kind::certificate), count(Kind::provider), count(Kind::hash)};
}

std::optional<DWORD> injected_failure(Call call, std::string_view identity, DWORD argument) {
    Hooks* hooks = installed.load();
    return hooks != nullptr ? hooks->failure(call, identity, argument) : std::nullopt;
}

KeySettings key_settings(std::string_view identity) {
    Hooks* hooks = installed.load();
    return hooks != nullptr ? hooks->key_settings(identity) : KeySettings{};
}

HWND foreground_window() {
    Hooks* hooks = installed.load();
    return hooks != nullptr ? hooks->foreground_window() : nullptr;
}

DialogAnswer dialog_answer(const TASKDIALOGCONFIG& config) {
    Hooks* hooks = installed.load();
    return hooks != nullptr ? hooks->dialog(config) : DialogAnswer{};
}

void trace(std::string_view call) {
    if (Hooks* hooks = installed.load()) {
        hooks->called(call);
    }
}

void count_open(Kind kind, std::ptrdiff_t change) {
    open_handles[static_cast<std::size_t>(kind)] += change;
}

} // namespace chancela::standin
