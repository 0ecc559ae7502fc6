#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "support/environment.hpp"

namespace chancela::test {

// Sets a variable of the test process's environment for its lifetime, then gives it back the
// value it had (or removes it).
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            saved_ = old;
        }
        set_environment(name_, value);
    }
    ~ScopedEnvironment() {
        if (saved_) {
            set_environment(name_, *saved_);
        } else {
            unset_environment(name_);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

} // namespace chancela::test
