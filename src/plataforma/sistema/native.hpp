#pragma once

// What each system's sources give the code both systems share (shared.cpp); not for use above
// this layer.

#include <cstdint>
#include <ctime>
#include <filesystem>

namespace chancela::sistema {

// Closes a POSIX descriptor or a Windows handle.
void close_handle(std::intptr_t handle) noexcept;

// A fresh name for a scratch file in `folder`: scratch_prefix and 128 random bits in hexadecimal.
std::filesystem::path scratch_name(const std::filesystem::path& folder);

// `t` broken down in the local time zone and in UTC.
void broken_down(std::time_t t, std::tm& local, std::tm& utc);

} // namespace chancela::sistema
