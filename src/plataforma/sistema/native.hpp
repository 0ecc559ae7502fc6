#pragma once

// What each system's sources give the code both systems share (shared.cpp); not for use above
// this layer.

#include <cstdint>
#include <ctime>

namespace chancela::sistema {

// Closes a POSIX descriptor or a Windows handle.
void close_handle(std::intptr_t handle) noexcept;

// `t` broken down in the local time zone and in UTC.
void broken_down(std::time_t t, std::tm& local, std::tm& utc);

} // namespace chancela::sistema
