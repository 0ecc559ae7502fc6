#pragma once

// Files as the system keeps them: the user's own files (read and looked at without following a
// link), the record files lines are appended to, whole files replaced at once, private folders,
// and the two files the settings read. One interface, a POSIX source (files_posix.cpp) and a
// Windows source (files_windows.cpp); the texts the caller shows are made above this layer, from
// the faults named here and the system's own words for its errors.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace chancela::sistema {

// Where a file's content stands: its device and file number (the volume and the file index on
// Windows), its size and the time of its last change. A file written anew, replaced or deleted
// and made again has another identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0; // nanoseconds on POSIX, 100-nanosecond ticks on Windows
    bool operator==(const FileIdentity&) const = default;
};

// Why a file or folder is not taken.
enum class FileFault {
    system_error,       // the system could not do what was asked: the reason says why
    linked,             // a symbolic link (a reparse point on Windows)
    not_regular,        // a folder, a FIFO, a device...
    other_owner,        // another user's (POSIX)
    several_names,      // a hard link gives it more than one name
    readable_by_others, // group or others may read it (POSIX)
    writable_by_others, // group or others may change it (POSIX)
    not_restricted, // a folder whose mode could not be narrowed to the user's: the reason says why
};

struct FileProblem {
    FileFault fault = FileFault::system_error;
    std::string reason; // the system's words for its error; empty for the file's own faults
};

// An open file of the system (a POSIX descriptor, a Windows handle), closed when it goes.
// Move-only; -1 holds nothing.
class NativeFile {
public:
    NativeFile() = default;
    explicit NativeFile(std::intptr_t handle) noexcept : handle_(handle) {}
    NativeFile(NativeFile&& other) noexcept;
    NativeFile& operator=(NativeFile&& other) noexcept;
    ~NativeFile();
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;

    std::intptr_t get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != -1; }

private:
    std::intptr_t handle_ = -1;
};

// ---- The user's own files -----------------------------------------------------------------------

// `file`'s identity, looked at without opening it and without following a link: nothing when
// there is no file. Refused (linked, not_regular, other_owner, writable_by_others) unless it is a
// regular file of the user's that no one else may change.
std::expected<std::optional<FileIdentity>, FileProblem>
look_at_own_file(const std::filesystem::path& file);

// A file of the user's open for reading, checked under the same rules as the file opened (not a
// name that may since have changed).
class OwnFile {
public:
    const FileIdentity& identity() const { return identity_; }
    // Reads up to `room` bytes into `into` (an interrupted read is retried): 0 at the end; the
    // system's words when the read fails.
    std::expected<std::size_t, std::string> read(char* into, std::size_t room) const;

private:
    friend std::expected<std::optional<OwnFile>, FileProblem>
    open_own_file(const std::filesystem::path& file);
    OwnFile(NativeFile file, FileIdentity identity) : file_(std::move(file)), identity_(identity) {}
    NativeFile file_;
    FileIdentity identity_;
};

// `file` opened for reading, never through a link and without blocking, whatever was put in its
// place (a FIFO, a device): nothing when there is no file; refused as look_at_own_file says.
std::expected<std::optional<OwnFile>, FileProblem> open_own_file(const std::filesystem::path& file);

// ---- Record files and whole files ---------------------------------------------------------------

// A file lines are appended to, opened (made when missing, readable and writable by the user
// only: 0600 on POSIX) only when it is a regular file of the user's with one name, never reached
// through a link. On POSIX a file of the user's left with a wider mode is narrowed to 0600.
class AppendFile {
public:
    static std::expected<AppendFile, FileProblem> open(const std::filesystem::path& file);

    // The file's size; the system's words when it cannot be read.
    std::expected<std::uint64_t, std::string> size() const;
    // The last byte before `end`; nothing when it cannot be read.
    std::optional<char> byte_before(std::uint64_t end) const;
    // Writes `bytes` with one write at the end of the file, `end` being where it ends now: a line
    // is never split into two writes another writer could come between. A short write fails as
    // a full disk. The system's words on failure.
    std::expected<void, std::string> write_at(std::uint64_t end, std::string_view bytes) const;
    // Cuts the file back to `size` bytes.
    bool cut_to(std::uint64_t size) const;

private:
    explicit AppendFile(NativeFile file) : file_(std::move(file)) {}
    NativeFile file_;
};

// Gives `from` the name `to`, replacing what is there; a missing `from` is no error. The
// system's words on failure.
std::expected<void, std::string> rename_over(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

// Writes `content` to the new file `file`, made now (never an existing file or a link; 0600 on
// POSIX), and flushes it to the disk. The system's words on failure.
std::expected<void, std::string> write_new_file(const std::filesystem::path& file,
                                                std::string_view content);

// Why what stands at `file` must not be replaced by a file of the user's (linked, not_regular,
// other_owner); nothing when there is nothing there or it may be.
std::optional<FileFault> not_replaceable(const std::filesystem::path& file);

// Makes the folder `folder`, readable by the user only (0700 on POSIX), its parent being there;
// a folder already there is no error. The system's words on failure.
std::expected<void, std::string> make_folder(const std::filesystem::path& folder);

// Closes the existing `folder` to other users: on POSIX it must belong to the user
// (other_owner), and a mode wider than 0700 is narrowed (not_restricted when that fails).
// Windows folders of the user's profile are the user's already: nothing to do there.
std::expected<void, FileProblem> close_folder_to_others(const std::filesystem::path& folder);

// ---- Scratch files -----------------------------------------------------------------------------

// What the names of scratch files start with, so that a sweep removes those and nothing else.
inline constexpr std::string_view scratch_prefix = "corpo-";

// A file that holds a request's body while it is signed, private to the process that made it:
// made anew in `folder` (a private folder of the user's) under a random name, readable and
// writable by the user only. No other process opens it: on POSIX its name is removed as soon as
// it is made; on Windows it is opened with no sharing and the system deletes it when its handle
// closes, even when the process ends abruptly. Removed when it goes; a process stopped between
// the making and the removal of the name leaves a file sweep_scratch_files removes.
class ScratchFile {
public:
    // The system's words when the file cannot be made.
    static std::expected<ScratchFile, std::string> make(const std::filesystem::path& folder);

    // Appends `bytes` at the end; the system's words on failure (a full disk among them).
    std::expected<void, std::string> append(std::span<const char> bytes);
    // Reads up to `room` bytes from `offset` into `into`: 0 at the end; the system's words on
    // failure. Safe from several threads at once.
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, char* into,
                                                    std::size_t room) const;
    // The bytes appended so far.
    std::uint64_t size() const { return size_; }

private:
    explicit ScratchFile(NativeFile file) : file_(std::move(file)) {}
    NativeFile file_;
    std::uint64_t size_ = 0;
};

// Removes from `folder` the scratch files that processes stopped abruptly left there (not one
// another process still holds open on Windows); how many were removed.
std::size_t sweep_scratch_files(const std::filesystem::path& folder);

// ---- The files the settings read ----------------------------------------------------------------

// Reads the private file `file` (the settings, which hold the PIN) into the memory `place` gives
// for its size: the number of bytes read; nothing when there is no file. On POSIX a file that
// group or others may read (readable_by_others) or write (writable_by_others) is refused. The
// system's error is worded as the C library words it.
std::expected<std::optional<std::size_t>, FileProblem>
read_private_file(const std::filesystem::path& file,
                  const std::function<std::span<char>(std::size_t)>& place);

// The bytes of the file `file` others may read but must not change (a file of trusted roots),
// without blocking on what is put in its place: nothing when it has more than `limit` bytes. On
// POSIX one that group or others may write is refused (writable_by_others); what is no regular
// file fails as the system's error.
std::expected<std::optional<std::string>, FileProblem>
read_protected_file(const std::filesystem::path& file, std::uint64_t limit);

} // namespace chancela::sistema
