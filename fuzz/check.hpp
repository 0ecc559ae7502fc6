#pragma once

#include <string>

// The assertions of the fuzz targets. A failed check prints where it is, the condition and what
// was found, then aborts: libFuzzer takes that as a crash and keeps the input.
//
//     FUZZ_CHECK(a + 1 == b, chancela::format("a {}, b {}", a, b));
//
// The text goes to the sanitizers' report stream, which libFuzzer keeps open when it closes the
// target's standard error (-close_fd_mask=2, as scripts/fuzz runs them: the service writes a line
// there for every file it reads).
#define FUZZ_CHECK(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::chancela::fuzz::check_failed(__FILE__, __LINE__, #condition,                         \
                                           ::chancela::fuzz::detail::message(__VA_ARGS__));        \
        }                                                                                          \
    } while (false)

namespace chancela::fuzz {

[[noreturn]] void check_failed(const char* file, int line, const char* condition,
                               const std::string& message);

// Prints one line of a target's own diagnostics where the check messages go.
void report(const std::string& line);

namespace detail {
inline std::string message() {
    return {};
}
inline std::string message(std::string text) {
    return text;
}
} // namespace detail

} // namespace chancela::fuzz
