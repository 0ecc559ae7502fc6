// Files on Windows: handles opened without following a reparse point, checked with
// GetFileInformationByHandle on the file opened.

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "plataforma/sistema/files.hpp"
#include "plataforma/sistema/native.hpp"

namespace chancela::sistema {
namespace {

// The text carries only the number, so code 5 reads "erro 5 do sistema".
std::string system_words(DWORD code) {
    return "erro " + std::to_string(code) + " do sistema";
}

// Reads the thread's last error, which the next system call may overwrite: call it straight after
// the call that failed.
std::string last_words() {
    return system_words(GetLastError());
}

FileProblem system_problem(DWORD code) {
    return {FileFault::system_error, system_words(code)};
}

FileProblem fault(FileFault fault) {
    return {fault, {}};
}

// Lends the handle for one call; `file` still owns it and closes it.
HANDLE handle_of(const NativeFile& file) {
    return reinterpret_cast<HANDLE>(file.get());
}

// Takes ownership of `handle`. INVALID_HANDLE_VALUE is -1 as an integer, the value NativeFile
// takes as empty, so a failed CreateFileW can be tested with `!file`.
NativeFile native(HANDLE handle) {
    return NativeFile(reinterpret_cast<std::intptr_t>(handle));
}

// The identity is read from the handle held beside it, so both speak of the same file even if its
// name is given to another one later.
struct OpenFile {
    NativeFile file;
    FileIdentity identity;
};

// `file` opened with `access`, never through a reparse point, and checked: nothing when there is
// no file.
std::expected<std::optional<OpenFile>, FileProblem> open_checked(const std::filesystem::path& file,
                                                                 DWORD access) {
    // Backup semantics: a folder in the file's place opens, and is then refused by name.
    OpenFile open{
        native(CreateFileW(
            file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)),
        {}};
    if (!open.file) {
        const DWORD code = GetLastError();
        // A missing parent folder counts as no file too, as ENOENT and ENOTDIR do on POSIX.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        return std::unexpected(system_problem(code));
    }
    const HANDLE raw = handle_of(open.file);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(raw, &info)) {
        return std::unexpected(system_problem(GetLastError()));
    }
    // Tested before the folder attribute: a link to a folder carries both, and must be reported as
    // linked.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::unexpected(fault(FileFault::linked));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        GetFileType(raw) != FILE_TYPE_DISK) {
        return std::unexpected(fault(FileFault::not_regular));
    }
    // Windows gives each 64-bit value as two 32-bit halves. The high half is widened before the
    // shift, since shifting a 32-bit value by 32 is undefined. A high half of 1 and a low half of
    // 5 make 4294967301.
    open.identity = {
        info.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
        static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
            info.ftLastWriteTime.dwLowDateTime),
    };
    return std::optional<OpenFile>(std::move(open));
}

// Splits a position into the halves ReadFile and WriteFile take: 4294967301 gives Offset 5 and
// OffsetHigh 1. The handles here are not opened with FILE_FLAG_OVERLAPPED, so a call given this
// structure starts at that position and still finishes before it returns.
OVERLAPPED offset(std::uint64_t at) {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(at);
    overlapped.OffsetHigh = static_cast<DWORD>(at >> 32);
    return overlapped;
}

} // namespace

void close_handle(std::intptr_t handle) noexcept {
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// ---- The user's own files -----------------------------------------------------------------------

std::expected<std::optional<FileIdentity>, FileProblem>
look_at_own_file(const std::filesystem::path& file) {
    // Access to the attributes is enough for the checks and the identity; the content is not read,
    // and the handle closes on return.
    auto open = open_checked(file, FILE_READ_ATTRIBUTES);
    if (!open) {
        return std::unexpected(std::move(open.error()));
    }
    // Two layers: the outer one holds a refusal or an error, the inner one is empty when there is
    // no file.
    if (!*open) {
        return std::nullopt;
    }
    return (*open)->identity;
}

std::expected<std::optional<OwnFile>, FileProblem>
open_own_file(const std::filesystem::path& file) {
    auto open = open_checked(file, GENERIC_READ);
    if (!open) {
        return std::unexpected(std::move(open.error()));
    }
    if (!*open) {
        return std::nullopt;
    }
    // The handle that was checked is the one handed over, so later reads cannot land on another
    // file put under the same name. The identity stays as it was at opening.
    return OwnFile(std::move((*open)->file), (*open)->identity);
}

// Reads from the handle's own position, which moves on with each call, so repeated calls walk
// through the file. ReadFile counts in 32 bits: a larger `room` is cut to MAXDWORD and gives a
// shorter read, not an error. At the end ReadFile succeeds with 0 bytes.
std::expected<std::size_t, std::string> OwnFile::read(char* into, std::size_t room) const {
    DWORD read = 0;
    if (!ReadFile(handle_of(file_), into, static_cast<DWORD>(std::min<std::size_t>(room, MAXDWORD)),
                  &read, nullptr)) {
        return std::unexpected(last_words());
    }
    return read;
}

// ---- Record files and whole files ---------------------------------------------------------------

// Writes and cuts name their offset: the handle is not opened for appending alone, since a cut
// needs FILE_WRITE_DATA.
std::expected<AppendFile, FileProblem> AppendFile::open(const std::filesystem::path& file) {
    // OPEN_ALWAYS makes the file when it is missing. Sharing for deletion lets the file be renamed
    // while this handle is open; without it rename_over would fail on it.
    AppendFile handle(native(
        CreateFileW(file.c_str(), FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
    if (!handle.file_) {
        return std::unexpected(system_problem(GetLastError()));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle_of(handle.file_), &info)) {
        return std::unexpected(system_problem(GetLastError()));
    }
    // The handle was opened on the link itself, not on its target, so the attribute shows here.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::unexpected(fault(FileFault::linked));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(fault(FileFault::not_regular));
    }
    if (info.nNumberOfLinks > 1) {
        return std::unexpected(fault(FileFault::several_names));
    }
    return handle;
}

std::expected<std::uint64_t, std::string> AppendFile::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_of(file_), &size)) {
        return std::unexpected(last_words());
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

// `end` must be at least 1, since `end - 1` is unsigned and would wrap. In a file of 10 bytes,
// byte_before(10) reads the byte at offset 9.
std::optional<char> AppendFile::byte_before(std::uint64_t end) const {
    OVERLAPPED at = offset(end - 1);
    char byte = 0;
    DWORD read = 0;
    if (!ReadFile(handle_of(file_), &byte, 1, &read, &at) || read != 1) {
        return std::nullopt;
    }
    return byte;
}

// The bytes land exactly at `end`, while the POSIX source leaves the place to O_APPEND. The caller
// must therefore pass the size as it is now: an older one would overwrite what was added since.
std::expected<void, std::string> AppendFile::write_at(std::uint64_t end,
                                                      std::string_view bytes) const {
    OVERLAPPED at = offset(end);
    DWORD written = 0;
    if (!WriteFile(handle_of(file_), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   &at) ||
        written != bytes.size()) {
        return std::unexpected(last_words());
    }
    return {};
}

bool AppendFile::cut_to(std::uint64_t size) const {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts at the handle's position, so the move must come first, and nothing is cut
    // if it fails.
    return SetFilePointerEx(handle_of(file_), position, nullptr, FILE_BEGIN) &&
           SetEndOfFile(handle_of(file_));
}

std::expected<void, std::string> rename_over(const std::filesystem::path& from,
                                             const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD code = GetLastError();
        // With no `from`, `to` is left as it was.
        if (code != ERROR_FILE_NOT_FOUND) {
            return std::unexpected(system_words(code));
        }
    }
    return {};
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& file,
                                                std::string_view content) {
    // CREATE_NEW fails when the name is taken, and the share mode 0 keeps others from opening the
    // file until it is written and closed.
    const NativeFile handle = native(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr,
                                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) {
        return std::unexpected(last_words());
    }
    DWORD written = 0;
    // The flush comes last and runs only after a complete write, so success means the content was
    // handed to the disk.
    if (!WriteFile(handle_of(handle), content.data(), static_cast<DWORD>(content.size()), &written,
                   nullptr) ||
        written != content.size() || !FlushFileBuffers(handle_of(handle))) {
        return std::unexpected(last_words());
    }
    return {};
}

std::optional<FileFault> not_replaceable(const std::filesystem::path& file) {
    // These are the attributes of the link itself, not of its target.
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return FileFault::linked;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return FileFault::not_regular;
    }
    return std::nullopt;
}

std::expected<void, std::string> make_folder(const std::filesystem::path& folder) {
    if (CreateDirectoryW(folder.c_str(), nullptr) == 0 && GetLastError() != ERROR_ALREADY_EXISTS) {
        return std::unexpected(last_words());
    }
    return {};
}

std::expected<void, FileProblem> close_folder_to_others(const std::filesystem::path& /*folder*/) {
    return {};
}

// ---- Scratch files -----------------------------------------------------------------------------

std::expected<ScratchFile, std::string> ScratchFile::make(const std::filesystem::path& folder) {
    // A name taken by chance (128 random bits make it all but impossible) is tried again.
    for (int attempt = 0;; ++attempt) {
        // Each attempt asks for a new name. CREATE_NEW is what makes a clash show as
        // ERROR_FILE_EXISTS instead of opening the other file.
        NativeFile file = native(
            CreateFileW(scratch_name(folder).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (!file) {
            // Attempts 0, 1 and 2 may try again; a fourth clash is returned as the error.
            if (GetLastError() == ERROR_FILE_EXISTS && attempt < 3) {
                continue;
            }
            return std::unexpected(last_words());
        }
        return ScratchFile(std::move(file));
    }
}

// `size_` is both the count and the next write position. It grows after each piece written, so
// after a failure it still counts the pieces that went in.
std::expected<void, std::string> ScratchFile::append(std::span<const char> bytes) {
    while (!bytes.empty()) {
        OVERLAPPED at = offset(size_);
        DWORD written = 0;
        // WriteFile counts in 32 bits, so pieces are at most 1 GiB: 2.5 GiB go as 1, 1 and 0.5
        // GiB.
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
        if (!WriteFile(handle_of(file_), bytes.data(), piece, &written, &at)) {
            return std::unexpected(last_words());
        }
        // A write of nothing that reports success would otherwise repeat for ever.
        if (written == 0) {
            return std::unexpected(system_words(ERROR_DISK_FULL));
        }
        size_ += written;
        bytes = bytes.subspan(written);
    }
    return {};
}

std::expected<std::size_t, std::string> ScratchFile::read_at(std::uint64_t at, char* into,
                                                             std::size_t room) const {
    // The position belongs to this call and not to the handle, so threads reading at once do not
    // disturb each other's place.
    OVERLAPPED position = offset(at);
    DWORD read = 0;
    if (!ReadFile(handle_of(file_), into, static_cast<DWORD>(std::min<std::size_t>(room, MAXDWORD)),
                  &read, &position)) {
        const DWORD code = GetLastError();
        // A read that names its position fails with this code at or past the end, where a plain
        // read would succeed with 0 bytes.
        if (code == ERROR_HANDLE_EOF) {
            return 0;
        }
        return std::unexpected(system_words(code));
    }
    return read;
}

// ---- The files the settings read ----------------------------------------------------------------

std::expected<std::optional<std::size_t>, FileProblem>
read_private_file(const std::filesystem::path& file,
                  const std::function<std::span<char>(std::size_t)>& place) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    const auto size = std::filesystem::file_size(file, ec);
    if (!in || ec) {
        // The stream gives no system code, so one fixed error stands for a failed opening and for
        // an unreadable size.
        return std::unexpected(FileProblem{FileFault::system_error, std::strerror(EIO)});
    }
    // The read is bounded by the span `place` returns, not by the file's size; gcount then gives
    // what really arrived, which is less if the file shrank.
    const std::span<char> into = place(static_cast<std::size_t>(size));
    in.read(into.data(), static_cast<std::streamsize>(into.size()));
    return static_cast<std::size_t>(in.gcount());
}

std::expected<std::optional<std::string>, FileProblem>
read_protected_file(const std::filesystem::path& file, std::uint64_t limit) {
    std::error_code ec;
    // The size is taken before any content, so a file over the limit is never loaded. A missing
    // file sets `ec` and is an error here, whereas read_private_file returns nothing for it.
    const auto size = std::filesystem::file_size(file, ec);
    std::ifstream in(file, std::ios::binary);
    if (ec || !in) {
        return std::unexpected(
            FileProblem{FileFault::system_error, ec ? ec.message() : std::strerror(EIO)});
    }
    // A file of exactly `limit` bytes is still read.
    if (size > limit) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Drops the zero bytes left at the end when the file gave less than its size promised.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

} // namespace chancela::sistema
