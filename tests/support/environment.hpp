#pragma once

#include <cstdlib>
#include <string>

namespace chancela::test {

// Sets or removes a variable of the test process's environment (the Windows C runtime has no
// setenv: an empty value removes the variable there).
inline void set_environment(const std::string& name, const std::string& value) {
#ifdef _WIN32
    (void)_putenv_s(name.c_str(), value.c_str());
#else
    (void)::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unset_environment(const std::string& name) {
#ifdef _WIN32
    (void)_putenv_s(name.c_str(), "");
#else
    (void)::unsetenv(name.c_str());
#endif
}

} // namespace chancela::test
