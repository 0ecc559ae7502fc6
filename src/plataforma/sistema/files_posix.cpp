// Files on POSIX systems: descriptors opened with O_NOFOLLOW and O_NONBLOCK where a planted link
// or FIFO must not be followed or block, and checks made with fstat on the file opened.

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plataforma/sistema/file_descriptor.hpp"
#include "plataforma/sistema/files.hpp"
#include "plataforma/sistema/native.hpp"

namespace chancela::sistema {
namespace {

std::string system_words(int code) {
    return std::strerror(code);
}

FileProblem system_problem(int code) {
    return {FileFault::system_error, system_words(code)};
}

FileProblem fault(FileFault fault) {
    return {fault, {}};
}

FileIdentity identity_of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

// Why a file described by `info` (from fstat or lstat) is not one of the user's own regular
// files: a link, no regular file, another user's; nothing when it is one.
std::optional<FileFault> not_own_file(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) {
        return FileFault::linked;
    }
    if (!S_ISREG(info.st_mode)) {
        return FileFault::not_regular;
    }
    if (info.st_uid != ::geteuid()) {
        return FileFault::other_owner;
    }
    return std::nullopt;
}

// Why the user's file `info` describes is not trusted; nothing when it is.
std::optional<FileFault> not_trusted(const struct stat& info) {
    if (const auto found = not_own_file(info)) {
        return found;
    }
    // Whoever may write the file decides what the service trusts.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return FileFault::writable_by_others;
    }
    return std::nullopt;
}

int descriptor(const NativeFile& file) {
    return static_cast<int>(file.get());
}

// Reads up to `room` bytes, an interrupted read retried: 0 at the end, -1 on failure (errno).
ssize_t read_some(int fd, char* into, std::size_t room) {
    for (;;) {
        const ssize_t read = ::read(fd, into, room);
        if (read >= 0 || errno != EINTR) {
            return read;
        }
    }
}

// Reads into `into` until it is full or the file ends: the bytes read.
std::expected<std::size_t, FileProblem> read_up_to(int fd, std::span<char> into) {
    std::size_t size = 0;
    while (size < into.size()) {
        const ssize_t n = read_some(fd, into.data() + size, into.size() - size);
        if (n < 0) {
            return std::unexpected(system_problem(errno));
        }
        if (n == 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    return size;
}

} // namespace

void close_handle(std::intptr_t handle) noexcept {
    ::close(static_cast<int>(handle));
}

// ---- The user's own files -----------------------------------------------------------------------

std::expected<std::optional<FileIdentity>, FileProblem>
look_at_own_file(const std::filesystem::path& file) {
    struct stat info{};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        return std::unexpected(system_problem(errno));
    }
    if (const auto found = not_trusted(info)) {
        return std::unexpected(fault(*found));
    }
    return identity_of(info);
}

std::expected<std::optional<OwnFile>, FileProblem>
open_own_file(const std::filesystem::path& file) {
    // O_NOFOLLOW: a link in the file's place is refused. O_NONBLOCK: a FIFO or a device opens
    // at once, and is then refused as no regular file.
    NativeFile fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        if (errno == ELOOP) {
            return std::unexpected(fault(FileFault::linked));
        }
        return std::unexpected(system_problem(errno));
    }
    struct stat info{};
    if (::fstat(descriptor(fd), &info) != 0) {
        return std::unexpected(system_problem(errno));
    }
    if (const auto found = not_trusted(info)) {
        return std::unexpected(fault(*found));
    }
    return OwnFile(std::move(fd), identity_of(info));
}

std::expected<std::size_t, std::string> OwnFile::read(char* into, std::size_t room) const {
    const ssize_t read = read_some(descriptor(file_), into, room);
    if (read < 0) {
        return std::unexpected(system_words(errno));
    }
    return static_cast<std::size_t>(read);
}

// ---- Record files and whole files ---------------------------------------------------------------

std::expected<AppendFile, FileProblem> AppendFile::open(const std::filesystem::path& file) {
    // O_NONBLOCK: a FIFO planted in the file's place fails here instead of blocking, and is then
    // refused as no regular file.
    AppendFile handle(NativeFile(::open(
        file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)));
    if (!handle.file_) {
        return std::unexpected(errno == ELOOP ? fault(FileFault::linked) : system_problem(errno));
    }
    const int fd = descriptor(handle.file_);
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(system_problem(errno));
    }
    if (const auto found = not_own_file(info)) {
        return std::unexpected(fault(*found));
    }
    if (info.st_nlink > 1) {
        return std::unexpected(fault(FileFault::several_names));
    }
    // A file of the user's left with a wider mode is narrowed to the user's.
    if ((info.st_mode & 077) != 0) {
        (void)::fchmod(fd, 0600);
    }
    return handle;
}

std::expected<std::uint64_t, std::string> AppendFile::size() const {
    struct stat info{};
    if (::fstat(descriptor(file_), &info) != 0) {
        return std::unexpected(system_words(errno));
    }
    return static_cast<std::uint64_t>(info.st_size);
}

std::optional<char> AppendFile::byte_before(std::uint64_t end) const {
    char byte = 0;
    if (::pread(descriptor(file_), &byte, 1, static_cast<off_t>(end - 1)) != 1) {
        return std::nullopt;
    }
    return byte;
}

// At the end (O_APPEND), wherever that is now.
std::expected<void, std::string> AppendFile::write_at(std::uint64_t /*end*/,
                                                      std::string_view bytes) const {
    ssize_t written = 0;
    do {
        written = ::write(descriptor(file_), bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        return std::unexpected(system_words(errno));
    }
    if (static_cast<std::size_t>(written) != bytes.size()) {
        return std::unexpected(system_words(ENOSPC)); // the disk filled up during the write
    }
    return {};
}

bool AppendFile::cut_to(std::uint64_t size) const {
    int result = 0;
    do {
        result = ::ftruncate(descriptor(file_), static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

std::expected<void, std::string> rename_over(const std::filesystem::path& from,
                                             const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(system_words(errno));
    }
    return {};
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& file,
                                                std::string_view content) {
    const FileDescriptor fd(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return std::unexpected(system_words(errno));
    }
    while (!content.empty()) {
        const ssize_t written = ::write(fd.get(), content.data(), content.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return std::unexpected(system_words(written < 0 ? errno : ENOSPC));
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd.get()) != 0) {
        return std::unexpected(system_words(errno));
    }
    return {};
}

std::optional<FileFault> not_replaceable(const std::filesystem::path& file) {
    struct stat info{};
    if (::lstat(file.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return not_own_file(info);
}

std::expected<void, std::string> make_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(system_words(errno));
    }
    return {};
}

std::expected<void, FileProblem> close_folder_to_others(const std::filesystem::path& folder) {
    struct stat info{};
    if (::stat(folder.c_str(), &info) != 0) {
        return std::unexpected(system_problem(errno));
    }
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(fault(FileFault::other_owner));
    }
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return std::unexpected(FileProblem{FileFault::not_restricted, system_words(errno)});
    }
    return {};
}

// ---- Scratch files -----------------------------------------------------------------------------

std::expected<ScratchFile, std::string> ScratchFile::make(const std::filesystem::path& folder) {
    // A name taken by chance (128 random bits make it all but impossible) is tried again.
    for (int attempt = 0;; ++attempt) {
        const std::filesystem::path name = scratch_name(folder);
        const int fd =
            ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 3) {
                continue;
            }
            return std::unexpected(system_words(errno));
        }
        NativeFile file(fd);
        if (::unlink(name.c_str()) != 0) {
            return std::unexpected(system_words(errno));
        }
        return ScratchFile(std::move(file));
    }
}

std::expected<void, std::string> ScratchFile::append(std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t written =
            ::pwrite(descriptor(file_), bytes.data(), bytes.size(), static_cast<off_t>(size_));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return std::unexpected(system_words(written < 0 ? errno : ENOSPC));
        }
        size_ += static_cast<std::uint64_t>(written);
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<std::size_t, std::string> ScratchFile::read_at(std::uint64_t offset, char* into,
                                                             std::size_t room) const {
    for (;;) {
        const ssize_t read = ::pread(descriptor(file_), into, room, static_cast<off_t>(offset));
        if (read >= 0) {
            return static_cast<std::size_t>(read);
        }
        if (errno != EINTR) {
            return std::unexpected(system_words(errno));
        }
    }
}

// ---- The files the settings read ----------------------------------------------------------------

std::expected<std::optional<std::size_t>, FileProblem>
read_private_file(const std::filesystem::path& file,
                  const std::function<std::span<char>(std::size_t)>& place) {
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        return std::unexpected(system_problem(errno));
    }
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(system_problem(errno));
    }
    if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        return std::unexpected(fault(FileFault::readable_by_others));
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(fault(FileFault::writable_by_others));
    }
    const std::span<char> into = place(static_cast<std::size_t>(info.st_size));
    return read_up_to(fd.get(), into);
}

std::expected<std::optional<std::string>, FileProblem>
read_protected_file(const std::filesystem::path& file, std::uint64_t limit) {
    // O_NONBLOCK: a FIFO in its place does not hold the service up.
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info{};
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        return std::unexpected(system_problem(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(system_problem(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(fault(FileFault::writable_by_others));
    }
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    const auto size = read_up_to(fd.get(), text);
    if (!size) {
        return std::unexpected(size.error());
    }
    text.resize(*size);
    return text;
}

} // namespace chancela::sistema
