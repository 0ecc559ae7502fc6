#include "check.hpp"

#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHANCELA_FUZZ_SANITIZED 1
#endif
#endif
#ifdef CHANCELA_FUZZ_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace chancela::fuzz {

void report(const std::string& line) {
#ifdef CHANCELA_FUZZ_SANITIZED
    // Printed by the sanitizer runtime, to wherever its reports go.
    __sanitizer_report_error_summary(line.c_str());
#else
    // The replay of the corpus in the test suite: no sanitizer runtime, standard error is open.
    std::fprintf(stderr, "%s\n", line.c_str());
#endif
}

void check_failed(const char* file, int line, const char* condition, const std::string& message) {
    std::string text = "FUZZ_CHECK failed: ";
    text += message.empty() ? condition : message;
    text += "\n    check: ";
    text += condition;
    text += " (";
    text += file;
    text += ':';
    text += std::to_string(line);
    text += ')';
    report(text);
    std::abort();
}

} // namespace chancela::fuzz
