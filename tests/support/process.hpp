#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.hpp"

namespace chancela::test {

// A child process whose standard output and error go to files, read back by the test.
class ChildProcess {
public:
    // Starts `program` with `args` and the current environment plus (or minus, for an empty
    // value of unset_) the given variables.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void signal(int sig) const;
    // The exit status, or the signal number + 128; nothing when the deadline passes first.
    std::optional<int> wait(std::chrono::milliseconds deadline);
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

} // namespace chancela::test
