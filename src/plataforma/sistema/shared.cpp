// The part of the system layer that reads the same on every system, over the primitives of
// native.hpp.

#include <array>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#include "plataforma/sistema/clock.hpp"
#include "plataforma/sistema/files.hpp"
#include "plataforma/sistema/native.hpp"

namespace chancela::sistema {

NativeFile::NativeFile(NativeFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
}

NativeFile::~NativeFile() {
    if (handle_ != -1) {
        close_handle(handle_);
    }
}

std::filesystem::path scratch_name(const std::filesystem::path& folder) {
    std::random_device random;
    std::array<char, 33> hex{};
    for (std::size_t at = 0; at < 32; at += 8) {
        std::snprintf(hex.data() + at, 9, "%08x", static_cast<unsigned>(random()));
    }
    return folder / (std::string(scratch_prefix) + hex.data());
}

std::size_t sweep_scratch_files(const std::filesystem::path& folder) {
    std::size_t removed = 0;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) {
        if (entry.path().filename().string().starts_with(scratch_prefix) &&
            std::filesystem::remove(entry.path(), failed)) {
            ++removed;
        }
    }
    return removed;
}

std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    std::tm utc{};
    broken_down(t, local, utc);
    // Both broken-down times read as UTC: their difference is the offset.
    const auto as_utc = [](const std::tm& tm) {
        using namespace std::chrono;
        return sys_days(year(tm.tm_year + 1900) / (tm.tm_mon + 1) / tm.tm_mday) +
               hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
    };
    return std::chrono::duration_cast<std::chrono::seconds>(as_utc(local) - as_utc(utc));
}

} // namespace chancela::sistema
