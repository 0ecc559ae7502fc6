#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace chancela {

// A file that lines are only ever appended to, such as the activity record and the log. Each
// line goes out with one write on a file opened for appending, under a mutex, so that lines of
// concurrent callers never tear or interleave. A line that would take the file past `limit`
// bytes first turns the file into `older` (the one older file kept, replaced by the rename) and
// starts a new one. The file is created readable and writable by the user only (0600 on POSIX).
class RecordFile {
public:
    RecordFile(std::filesystem::path file, std::filesystem::path older, std::uint64_t limit);
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Appends `line` and a line feed. The error is a Portuguese text naming the file.
    std::expected<void, std::string> append(std::string_view line);

    const std::filesystem::path& path() const { return file_; }

private:
    const std::filesystem::path file_;
    const std::filesystem::path older_;
    const std::uint64_t limit_;
    std::mutex mutex_;
};

// The per-user folder of the activity record and the log: %LOCALAPPDATA%\chancela on Windows,
// ${XDG_STATE_HOME:-~/.local/state}/chancela elsewhere; nothing without either variable.
std::optional<std::filesystem::path> state_folder();

// Creates `folder` and the missing folders above it, readable by the user only (0700 on POSIX);
// a folder that exists is left as it is. The error is a Portuguese text.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

} // namespace chancela
