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
// line goes out with one write, under a mutex, so that lines of concurrent callers never tear or
// interleave, and a line is written whole or not at all: after a short or failed write (a full
// disk) the file is cut back to where the line began. A line that would take the file past
// `limit` bytes first moves the file to the first of `older_files` older ones, named after it
// ("chancela.log": "chancela.1.log", then "chancela.2.log"...; the oldest is dropped), and starts
// a new one. The file is created readable and writable by the user only (0600 on POSIX), and is
// written only when it is a regular file of the user's with one name: never through a symbolic
// link (or a Windows reparse point), a hard link or a file another user made.
class RecordFile {
public:
    RecordFile(std::filesystem::path file, std::uint64_t limit, unsigned older_files);
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Appends `line` and a line feed; when the file does not end with a line feed (a line a
    // crash cut short), a line feed first. The error is a Portuguese text naming the file.
    std::expected<void, std::string> append(std::string_view line);

    const std::filesystem::path& path() const { return file_; }

    // The n-th older file (1 is the newest of them).
    std::filesystem::path older(unsigned n) const;

private:
    std::expected<void, std::string> rotate() const;

    const std::filesystem::path file_;
    const std::uint64_t limit_;
    const unsigned older_files_;
    std::mutex mutex_;
};

// Replaces the content of `file` as a whole: the content goes to a new file beside it (readable
// and writable by the user only, 0600 on POSIX), which then takes the file's place, so that a
// reader sees the old content or the new one, never a part. What stands in the file's place must
// be a regular file of the user's: a link (or a reparse point), a folder, a FIFO or another
// user's file is left as it is and refused. The error is a Portuguese text naming the file.
std::expected<void, std::string> replace_file(const std::filesystem::path& file,
                                              std::string_view content);

// The per-user folder of the activity record and the log: %LOCALAPPDATA%\chancela on Windows,
// ${XDG_STATE_HOME:-~/.local/state}/chancela elsewhere; nothing without either variable.
std::optional<std::filesystem::path> state_folder();

// Creates `folder` and the missing folders above it, readable by the user only (0700 on POSIX).
// Folders above that exist are left as they are. On POSIX, when `folder` itself exists it must
// belong to the user, and a mode wider than 0700 is narrowed to 0700: other users must not plant
// or read files in it. The error is a Portuguese text.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

} // namespace chancela
