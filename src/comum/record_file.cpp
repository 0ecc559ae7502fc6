#include "comum/record_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "comum/file_descriptor.hpp"
#include "comum/own_file.hpp"
#include "comum/text.hpp"
#include "comum/wide.hpp"

namespace chancela {
namespace {

std::string failure(const std::filesystem::path& file, std::string_view reason) {
    return format("Não foi possível gravar em {}: {}", wide::path_text(file), reason);
}

constexpr std::string_view several_names = "o arquivo tem mais de um nome (link físico)";

#ifdef _WIN32
std::string system_error(DWORD code) {
    return format("erro {} do sistema", code);
}
std::string last_error() {
    return system_error(GetLastError());
}

// An open record file, never reached through a reparse point; closed when it goes. Writes and
// cuts name their offset: the handle is not opened for appending alone, since a cut needs
// FILE_WRITE_DATA.
class AppendHandle {
public:
    static std::expected<AppendHandle, std::string> open(const std::filesystem::path& file) {
        AppendHandle handle(CreateFileW(
            file.c_str(), FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (handle.handle_ == INVALID_HANDLE_VALUE) {
            return std::unexpected(last_error());
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handle.handle_, &info)) {
            return std::unexpected(last_error());
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return std::unexpected(std::string(file_fault::linked));
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return std::unexpected(std::string(file_fault::not_regular));
        }
        if (info.nNumberOfLinks > 1) {
            return std::unexpected(std::string(several_names));
        }
        return handle;
    }
    AppendHandle(AppendHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    AppendHandle& operator=(AppendHandle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~AppendHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }

    std::optional<std::uint64_t> size() const {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(handle_, &size)) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(size.QuadPart);
    }
    // The last byte before `end`; nothing when it cannot be read.
    std::optional<char> byte_before(std::uint64_t end) const {
        OVERLAPPED at = offset(end - 1);
        char byte = 0;
        DWORD read = 0;
        if (!ReadFile(handle_, &byte, 1, &read, &at) || read != 1) {
            return std::nullopt;
        }
        return byte;
    }
    bool write_at(std::uint64_t end, std::string_view bytes) const {
        OVERLAPPED at = offset(end);
        DWORD written = 0;
        return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &at) &&
               written == bytes.size();
    }
    bool cut_to(std::uint64_t size) const {
        LARGE_INTEGER position{};
        position.QuadPart = static_cast<LONGLONG>(size);
        return SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN) && SetEndOfFile(handle_);
    }

private:
    explicit AppendHandle(HANDLE handle) : handle_(handle) {}
    static OVERLAPPED offset(std::uint64_t at) {
        OVERLAPPED overlapped{};
        overlapped.Offset = static_cast<DWORD>(at);
        overlapped.OffsetHigh = static_cast<DWORD>(at >> 32);
        return overlapped;
    }
    HANDLE handle_;
};

std::optional<std::string> rename_over(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND ? std::nullopt : std::optional(system_error(code));
    }
    return std::nullopt;
}
#else
std::string system_error(int code) {
    return std::strerror(code);
}
std::string last_error() {
    return system_error(errno);
}

// An open record file: a regular file of the user's with one name, never reached through a
// symbolic link; closed when it goes.
class AppendHandle {
public:
    static std::expected<AppendHandle, std::string> open(const std::filesystem::path& file) {
        // O_NONBLOCK: a FIFO planted in the file's place fails here instead of blocking, and is
        // then refused as no regular file.
        AppendHandle handle(FileDescriptor(
            ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                   0600)));
        if (!handle.fd_) {
            return std::unexpected(errno == ELOOP ? std::string(file_fault::linked) : last_error());
        }
        struct stat info{};
        if (::fstat(handle.fd_.get(), &info) != 0) {
            return std::unexpected(last_error());
        }
        if (const auto fault = not_own_file(info)) {
            return std::unexpected(std::string(*fault));
        }
        if (info.st_nlink > 1) {
            return std::unexpected(std::string(several_names));
        }
        // A file of the user's left with a wider mode is narrowed to the user's.
        if ((info.st_mode & 077) != 0) {
            (void)::fchmod(handle.fd_.get(), 0600);
        }
        return handle;
    }

    std::optional<std::uint64_t> size() const {
        struct stat info{};
        if (::fstat(fd_.get(), &info) != 0) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(info.st_size);
    }
    std::optional<char> byte_before(std::uint64_t end) const {
        char byte = 0;
        if (::pread(fd_.get(), &byte, 1, static_cast<off_t>(end - 1)) != 1) {
            return std::nullopt;
        }
        return byte;
    }
    // One write, at the end (O_APPEND): a line is never split into two writes that another
    // writer could come between. `end` is where the file ends now.
    bool write_at(std::uint64_t /*end*/, std::string_view bytes) const {
        ssize_t written = 0;
        do {
            written = ::write(fd_.get(), bytes.data(), bytes.size());
        } while (written < 0 && errno == EINTR);
        if (written >= 0 && static_cast<std::size_t>(written) != bytes.size()) {
            errno = ENOSPC; // a short write: the disk filled up during it
            return false;
        }
        return written >= 0;
    }
    bool cut_to(std::uint64_t size) const {
        int result = 0;
        do {
            result = ::ftruncate(fd_.get(), static_cast<off_t>(size));
        } while (result != 0 && errno == EINTR);
        return result == 0;
    }

private:
    explicit AppendHandle(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

std::optional<std::string> rename_over(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
        return system_error(errno);
    }
    return std::nullopt;
}
#endif

} // namespace

RecordFile::RecordFile(std::filesystem::path file, std::uint64_t limit, unsigned older_files)
    : file_(std::move(file)), limit_(limit), older_files_(older_files) {}

std::filesystem::path RecordFile::older(unsigned n) const {
    std::filesystem::path name = file_.stem();
    name += ".";
    name += std::to_string(n);
    name += file_.extension();
    return file_.parent_path() / name;
}

// Each older file moves one place on, the oldest being replaced; then the file becomes the first.
// A missing older file is passed over.
std::expected<void, std::string> RecordFile::rotate() const {
    for (unsigned n = older_files_; n >= 1; --n) {
        const std::filesystem::path from = n == 1 ? file_ : older(n - 1);
        if (const auto problem = rename_over(from, older(n))) {
            return std::unexpected(failure(older(n), *problem));
        }
    }
    return {};
}

std::expected<void, std::string> RecordFile::append(std::string_view line) {
    // The line and its line feed, after a line feed that goes out only when the file does not
    // end with one.
    std::string bytes;
    bytes.reserve(line.size() + 2);
    bytes.push_back('\n');
    bytes.append(line).push_back('\n');
    std::string_view out = std::string_view(bytes).substr(1);

    const std::lock_guard lock(mutex_);
    auto handle = AppendHandle::open(file_);
    if (!handle) {
        return std::unexpected(failure(file_, handle.error()));
    }
    auto size = handle->size();
    if (!size) {
        return std::unexpected(failure(file_, last_error()));
    }
    if (*size > 0 && *size + out.size() > limit_ && older_files_ > 0) {
        handle = std::unexpected(std::string()); // closed now: Windows renames no open file
        if (auto rotated = rotate(); !rotated) {
            return rotated;
        }
        handle = AppendHandle::open(file_);
        if (!handle) {
            return std::unexpected(failure(file_, handle.error()));
        }
        size = handle->size();
        if (!size) {
            return std::unexpected(failure(file_, last_error()));
        }
    }
    if (*size > 0 && handle->byte_before(*size) != '\n') {
        out = bytes;
    }
    if (!handle->write_at(*size, out)) {
        std::string reason = last_error();
        // Whatever part of the line went out is taken back, so that the next line starts a line.
        (void)handle->cut_to(*size);
        return std::unexpected(failure(file_, reason));
    }
    return {};
}

namespace {

// A new file beside `file` for its next content, named after it and this process.
std::filesystem::path beside(const std::filesystem::path& file) {
#ifdef _WIN32
    const unsigned long process = GetCurrentProcessId();
#else
    const unsigned long process = static_cast<unsigned long>(::getpid());
#endif
    std::filesystem::path name = file.filename();
    name += format(".{}.novo", process);
    return file.parent_path() / name;
}

// Writes `content` to the new file `path`, made now (never an existing file or a link), and
// flushes it to the disk.
std::optional<std::string> write_new(const std::filesystem::path& path, std::string_view content) {
#ifdef _WIN32
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
        written == content.size() && FlushFileBuffers(handle);
    std::optional<std::string> problem = ok ? std::nullopt : std::optional(last_error());
    CloseHandle(handle);
    return problem;
#else
    const FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return last_error();
    }
    while (!content.empty()) {
        const ssize_t written = ::write(fd.get(), content.data(), content.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? last_error() : system_error(ENOSPC);
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd.get()) != 0) {
        return last_error();
    }
    return std::nullopt;
#endif
}

// Why the file now in `file`'s place must not be replaced (a link, no regular file, another
// user's); nothing when there is none or it may be.
std::optional<std::string_view> not_replaceable(const std::filesystem::path& file) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return file_fault::linked;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return file_fault::not_regular;
    }
    return std::nullopt;
#else
    struct stat info{};
    if (::lstat(file.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return not_own_file(info);
#endif
}

} // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& file,
                                              std::string_view content) {
    if (const auto fault = not_replaceable(file)) {
        return std::unexpected(failure(file, *fault));
    }
    const std::filesystem::path next = beside(file);
    std::optional<std::string> problem = write_new(next, content);
    if (!problem) {
        problem = rename_over(next, file);
    }
    if (problem) {
        std::error_code ignored;
        std::filesystem::remove(next, ignored);
        return std::unexpected(failure(file, *problem));
    }
    return {};
}

std::optional<std::filesystem::path> state_folder() {
#ifdef _WIN32
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || *local == 0) {
        return std::nullopt;
    }
    return std::filesystem::path(local) / L"chancela";
#else
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != 0) {
        return std::filesystem::path(xdg) / "chancela";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != 0) {
        return std::filesystem::path(home) / ".local" / "state" / "chancela";
    }
    return std::nullopt;
#endif
}

namespace {

std::expected<void, std::string> make_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) {
        return {};
    }
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (auto parent = make_folders(folder.parent_path()); !parent) {
            return parent;
        }
    }
#ifdef _WIN32
    const bool made =
        CreateDirectoryW(folder.c_str(), nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS;
#else
    const bool made = ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
#endif
    if (!made) {
        return std::unexpected(
            format("Não foi possível criar a pasta {}: {}", wide::path_text(folder), last_error()));
    }
    return {};
}

} // namespace

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
    if (auto made = make_folders(folder); !made) {
        return made;
    }
#ifndef _WIN32
    struct stat info{};
    const auto refused = [&folder](std::string_view reason) {
        return std::unexpected(
            format("A pasta {} não foi usada: {}", wide::path_text(folder), reason));
    };
    if (::stat(folder.c_str(), &info) != 0) {
        return refused(last_error());
    }
    if (info.st_uid != ::geteuid()) {
        return refused("ela pertence a outro usuário");
    }
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return refused(format("não foi possível restringi-la ao usuário ({})", last_error()));
    }
#endif
    return {};
}

} // namespace chancela
