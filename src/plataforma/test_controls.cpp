// The state the test controls set, read by the stand-in's calls.

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <utility>

#include "plataforma/standin_state.hpp"

namespace chancela::standin {
namespace {

// Settings shared by all threads, each access under mutex. The transparent std::less<> lets
// key_settings look up a string_view without building a string.
struct Controls {
    std::mutex mutex;
    std::vector<Failure> failures;
    std::map<std::string, KeySettings, std::less<>> keys;
    HWND foreground = nullptr;
};

// Created on first use, so it is ready even for calls made during static initialization.
Controls& controls() {
    static Controls instance;
    return instance;
}

// Indexed by Kind, so a new enumerator needs a larger array. The counters are atomic and do not
// take the controls mutex.
std::array<std::atomic<std::ptrdiff_t>, 4> open_handles{};

// Both are per thread: tracing needs no lock, and calls made by other threads are not recorded.
thread_local bool tracing = false;
thread_local std::vector<std::string> calls;

} // namespace

void fail(Failure failure) {
    Controls& c = controls();
    const std::lock_guard lock(c.mutex);
    // Appended, not replaced: the earliest matching failure wins until reset().
    c.failures.push_back(std::move(failure));
}

void configure_key(const std::string& identity, KeySettings settings) {
    Controls& c = controls();
    const std::lock_guard lock(c.mutex);
    c.keys[identity] = std::move(settings);
}

void set_foreground_window(HWND window) {
    Controls& c = controls();
    const std::lock_guard lock(c.mutex);
    c.foreground = window;
}

LiveHandles live_handles() {
    const auto count = [](Kind kind) {
        return static_cast<std::size_t>(open_handles[static_cast<std::size_t>(kind)].load());
    };
    // The four counters are read one after another, so the result is no single snapshot while
    // other threads open or release handles.
    return {count(Kind::store), count(Kind::certificate), count(Kind::provider), count(Kind::hash)};
}

void start_trace() {
    tracing = true;
    // Names from an earlier trace that was not taken are dropped.
    calls.clear();
}

std::vector<std::string> take_trace() {
    tracing = false;
    return std::exchange(calls, {});
}

// Traces and handle counts are left alone.
void reset() {
    Controls& c = controls();
    const std::lock_guard lock(c.mutex);
    c.failures.clear();
    c.keys.clear();
    c.foreground = nullptr;
}

std::optional<DWORD> injected_failure(Call call, std::string_view identity, DWORD argument) {
    Controls& c = controls();
    const std::lock_guard lock(c.mutex);
    // A failure for acquire_context with an empty identity and argument 24 matches every identity,
    // but only when the call passes 24.
    const auto match = std::ranges::find_if(c.failures, [&](const Failure& f) {
        return f.call == call && (f.identity.empty() || f.identity == identity) &&
               (f.argument == 0 || f.argument == argument);
    });
    // A match with error 0 comes back as an optional holding 0, which callers tell apart from no
    // match and replace with their usual code.
    return match == c.failures.end() ? std::nullopt : std::optional<DWORD>(match->error);
}

// Returns a copy, so the result stays valid after the lock is released or the key is configured
// again.
KeySettings key_settings(std::string_view identity) {
    Controls& c = controls();
    const std::lock_guard lock(c.mutex);
    const auto it = c.keys.find(identity);
    return it == c.keys.end() ? KeySettings{} : it->second;
}

HWND foreground_window() {
    Controls& c = controls();
    const std::lock_guard lock(c.mutex);
    return c.foreground;
}

void trace(std::string_view call) {
    if (tracing) {
        calls.emplace_back(call);
    }
}

void count_open(Kind kind, std::ptrdiff_t change) {
    open_handles[static_cast<std::size_t>(kind)] += change;
}

} // namespace chancela::standin
