#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace chancela::test {

// What the code under test wrote while `work` ran, to standard output and to standard error.
struct Printed {
    std::string out;
    std::string err;
};

template <typename Work> Printed printed_by(Work&& work) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::forward<Work>(work)();
    Printed printed;
    printed.out = ::testing::internal::GetCapturedStdout();
    printed.err = ::testing::internal::GetCapturedStderr();
    return printed;
}

// What it wrote to standard error alone.
template <typename Work> std::string stderr_of(Work&& work) {
    return printed_by(std::forward<Work>(work)).err;
}

// The lines of what a stream received, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace chancela::test
