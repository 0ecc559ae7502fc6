#include "comum/own_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include "comum/owner.hpp"
#else
#include <fcntl.h>
#include <unistd.h>

#include "comum/file_descriptor.hpp"
#endif

#include "comum/text.hpp"
#include "comum/wide.hpp"

namespace chancela {
namespace {

constexpr std::string_view writable_by_others =
    "pode ser alterado por outros usuários; restrinja suas permissões (chmod 600)";

std::string refused(const std::filesystem::path& file, std::string_view reason) {
    return format("O arquivo {} não foi usado: {}", wide::path_text(file), reason);
}

std::string unreadable(const std::filesystem::path& file, std::string_view reason) {
    return format("Não foi possível ler {}: {}", wide::path_text(file), reason);
}

std::string too_large(std::uint64_t limit) {
    return format("tem mais de {} bytes", limit);
}

#ifdef _WIN32
std::string system_error(DWORD code) {
    return format("erro {} do sistema", code);
}

using HandleOwner = Owner<void, CloseHandle>;

struct OpenFile {
    HandleOwner handle;
    FileIdentity identity;
};

// `file` opened with `access`, never through a reparse point, and checked: nothing when there is
// no file.
std::expected<std::optional<OpenFile>, std::string> open_own(const std::filesystem::path& file,
                                                             DWORD access, std::uint64_t limit) {
    // Backup semantics: a folder in the file's place opens, and is then refused by name.
    const HANDLE raw = CreateFileW(
        file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        return std::unexpected(unreadable(file, system_error(code)));
    }
    OpenFile open{HandleOwner(raw), {}};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(raw, &info)) {
        return std::unexpected(unreadable(file, system_error(GetLastError())));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::unexpected(refused(file, file_fault::linked));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        GetFileType(raw) != FILE_TYPE_DISK) {
        return std::unexpected(refused(file, file_fault::not_regular));
    }
    open.identity = {
        info.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
        static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
            info.ftLastWriteTime.dwLowDateTime),
    };
    if (open.identity.size > limit) {
        return std::unexpected(refused(file, too_large(limit)));
    }
    return open;
}
#else
FileIdentity identity_of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

// Why the file `info` describes is not taken; nothing when it is.
std::optional<std::string> fault_of(const struct stat& info, std::uint64_t limit) {
    if (const auto fault = not_own_file(info)) {
        return std::string(*fault);
    }
    // Whoever may write the file decides what the service trusts.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::string(writable_by_others);
    }
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        return too_large(limit);
    }
    return std::nullopt;
}
#endif

} // namespace

#ifndef _WIN32
std::optional<std::string_view> not_own_file(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) {
        return file_fault::linked;
    }
    if (!S_ISREG(info.st_mode)) {
        return file_fault::not_regular;
    }
    if (info.st_uid != ::geteuid()) {
        return file_fault::other_owner;
    }
    return std::nullopt;
}
#endif

std::expected<std::optional<FileIdentity>, std::string>
look_at_own_file(const std::filesystem::path& file, std::uint64_t limit) {
#ifdef _WIN32
    auto open = open_own(file, FILE_READ_ATTRIBUTES, limit);
    if (!open) {
        return std::unexpected(std::move(open.error()));
    }
    if (!*open) {
        return std::nullopt;
    }
    return (*open)->identity;
#else
    struct stat info{};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        return std::unexpected(unreadable(file, std::strerror(errno)));
    }
    if (const auto fault = fault_of(info, limit)) {
        return std::unexpected(refused(file, *fault));
    }
    return identity_of(info);
#endif
}

std::expected<std::optional<OwnFileContent>, std::string>
read_own_file(const std::filesystem::path& file, std::uint64_t limit) {
    OwnFileContent content;
#ifdef _WIN32
    auto open = open_own(file, GENERIC_READ, limit);
    if (!open) {
        return std::unexpected(std::move(open.error()));
    }
    if (!*open) {
        return std::nullopt;
    }
    content.identity = (*open)->identity;
    const HANDLE handle = (*open)->handle.get();
    const auto read_some = [handle](char* into, std::size_t room) -> std::optional<std::size_t> {
        DWORD read = 0;
        if (!ReadFile(handle, into, static_cast<DWORD>(std::min<std::size_t>(room, MAXDWORD)),
                      &read, nullptr)) {
            return std::nullopt;
        }
        return read;
    };
    const auto last_error = [] { return system_error(GetLastError()); };
#else
    // O_NOFOLLOW: a link in the file's place is refused. O_NONBLOCK: a FIFO or a device opens
    // at once, and is then refused as no regular file.
    const FileDescriptor fd(
        ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        if (errno == ELOOP) {
            return std::unexpected(refused(file, file_fault::linked));
        }
        return std::unexpected(unreadable(file, std::strerror(errno)));
    }
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(unreadable(file, std::strerror(errno)));
    }
    if (const auto fault = fault_of(info, limit)) {
        return std::unexpected(refused(file, *fault));
    }
    content.identity = identity_of(info);
    const auto read_some = [&fd](char* into, std::size_t room) -> std::optional<std::size_t> {
        for (;;) {
            const ssize_t read = ::read(fd.get(), into, room);
            if (read >= 0) {
                return static_cast<std::size_t>(read);
            }
            if (errno != EINTR) {
                return std::nullopt;
            }
        }
    };
    const auto last_error = [] { return std::string(std::strerror(errno)); };
#endif
    // To the end, which may lie past the size seen when the file was opened: a file that grew
    // beyond the limit meanwhile is refused as well.
    content.bytes.resize(static_cast<std::size_t>(std::min(content.identity.size, limit)) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == content.bytes.size()) {
            if (got > limit) {
                return std::unexpected(refused(file, too_large(limit)));
            }
            content.bytes.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(got * 2, limit + 1)));
        }
        const auto read = read_some(content.bytes.data() + got, content.bytes.size() - got);
        if (!read) {
            return std::unexpected(unreadable(file, last_error()));
        }
        if (*read == 0) {
            break;
        }
        got += *read;
    }
    content.bytes.resize(got);
    return content;
}

} // namespace chancela
