#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <semaphore>
#include <thread>

namespace chancela::test {

// Threads of this process as the system counts them.
inline std::size_t process_threads() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                      std::filesystem::directory_iterator()));
}

// Polls until `done` holds or the deadline passes; returns whether it held.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Takes `count` signals from `signals`, each within the deadline: a hung wait fails the test
// instead of hanging it. Returns whether all came.
[[nodiscard]] inline bool take(std::counting_semaphore<>& signals, int count = 1,
                               std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    for (int i = 0; i < count; ++i) {
        if (!signals.try_acquire_for(deadline)) {
            return false;
        }
    }
    return true;
}

} // namespace chancela::test
