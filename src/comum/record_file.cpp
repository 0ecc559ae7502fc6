#include "comum/record_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "comum/text.hpp"
#include "comum/wide.hpp"

namespace chancela {
namespace {

std::string failure(const std::filesystem::path& file, std::string_view reason) {
    return format("Não foi possível gravar em {}: {}", wide::path_text(file), reason);
}

#ifdef _WIN32
std::string system_error(DWORD code) {
    return format("erro {} do sistema", code);
}
std::string last_error() {
    return system_error(GetLastError());
}

// An open record file; closed when it goes.
class AppendHandle {
public:
    explicit AppendHandle(const std::filesystem::path& file)
        : handle_(CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~AppendHandle() {
        if (open()) {
            CloseHandle(handle_);
        }
    }
    AppendHandle(const AppendHandle&) = delete;
    AppendHandle& operator=(const AppendHandle&) = delete;

    bool open() const { return handle_ != INVALID_HANDLE_VALUE; }
    std::optional<std::uint64_t> size() const {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(handle_, &size)) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(size.QuadPart);
    }
    bool write(std::string_view bytes) const {
        DWORD written = 0;
        return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                         nullptr) &&
               written == bytes.size();
    }

private:
    HANDLE handle_;
};

std::optional<std::string> rename_over(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return system_error(GetLastError());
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

class AppendHandle {
public:
    explicit AppendHandle(const std::filesystem::path& file)
        : fd_(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {
        struct stat info{};
        // A file made by someone else with a wider mode is narrowed to the user's.
        if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && (info.st_mode & 077) != 0) {
            (void)::fchmod(fd_, 0600);
        }
    }
    ~AppendHandle() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    AppendHandle(const AppendHandle&) = delete;
    AppendHandle& operator=(const AppendHandle&) = delete;

    bool open() const { return fd_ >= 0; }
    std::optional<std::uint64_t> size() const {
        struct stat info{};
        if (::fstat(fd_, &info) != 0) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(info.st_size);
    }
    // One write: a line is never split into two writes that another writer could come between.
    bool write(std::string_view bytes) const {
        ssize_t written = 0;
        do {
            written = ::write(fd_, bytes.data(), bytes.size());
        } while (written < 0 && errno == EINTR);
        if (written >= 0 && static_cast<std::size_t>(written) != bytes.size()) {
            errno = ENOSPC;
            return false;
        }
        return written >= 0;
    }

private:
    int fd_;
};

std::optional<std::string> rename_over(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return system_error(errno);
    }
    return std::nullopt;
}
#endif

} // namespace

RecordFile::RecordFile(std::filesystem::path file, std::filesystem::path older, std::uint64_t limit)
    : file_(std::move(file)), older_(std::move(older)), limit_(limit) {}

std::expected<void, std::string> RecordFile::append(std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line).push_back('\n');

    const std::lock_guard lock(mutex_);
    std::optional<AppendHandle> handle(std::in_place, file_);
    if (!handle->open()) {
        return std::unexpected(failure(file_, last_error()));
    }
    const auto size = handle->size();
    if (!size) {
        return std::unexpected(failure(file_, last_error()));
    }
    if (*size > 0 && *size + bytes.size() > limit_) {
        handle.reset(); // Windows renames no open file
        if (const auto problem = rename_over(file_, older_)) {
            return std::unexpected(failure(older_, *problem));
        }
        handle.emplace(file_);
        if (!handle->open()) {
            return std::unexpected(failure(file_, last_error()));
        }
    }
    if (!handle->write(bytes)) {
        return std::unexpected(failure(file_, last_error()));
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

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) {
        return {};
    }
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (auto parent = make_private_folder(folder.parent_path()); !parent) {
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

} // namespace chancela
