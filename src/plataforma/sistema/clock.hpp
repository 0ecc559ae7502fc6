#pragma once

#include <chrono>

namespace chancela::sistema {

// The machine's offset from UTC at `when`, as its time zone gives it.
std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point when);

} // namespace chancela::sistema
