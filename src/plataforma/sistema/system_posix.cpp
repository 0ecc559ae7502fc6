// The system layer on POSIX systems: time, console, secret pages, the process, places, sockets and
// the roots the system trusts.

#include <csignal>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "plataforma/sistema/clock.hpp"
#include "plataforma/sistema/console.hpp"
#include "plataforma/sistema/memory.hpp"
#include "plataforma/sistema/native.hpp"
#include "plataforma/sistema/network.hpp"
#include "plataforma/sistema/paths.hpp"
#include "plataforma/sistema/process.hpp"
#include "plataforma/sistema/trust.hpp"

namespace chancela::sistema {
namespace {

std::size_t page_size() {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

// The value of the variable `name`, when it is set and not empty.
const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 ? value : nullptr;
}

// ${`variable`:-~/`fallback`}/chancela.
std::optional<std::filesystem::path> user_folder(const char* name, const char* fallback) {
    if (const char* value = variable(name)) {
        return std::filesystem::path(value) / "chancela";
    }
    if (const char* home = variable("HOME")) {
        return std::filesystem::path(home) / fallback / "chancela";
    }
    return std::nullopt;
}

} // namespace

void broken_down(std::time_t t, std::tm& local, std::tm& utc) {
    localtime_r(&t, &local);
    gmtime_r(&t, &utc);
}

void write_standard(StandardStream stream, std::string_view bytes) noexcept {
    (void)::write(stream == StandardStream::output ? 1 : 2, bytes.data(), bytes.size());
}

SecretPages allocate_secret_pages(std::size_t size) noexcept {
    const std::size_t page = page_size();
    const std::size_t mapped = (size / page + 1) * page;
    void* pages =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        return {};
    }
    (void)::madvise(pages, mapped, MADV_DONTDUMP);
    (void)::mlock(pages, mapped); // beyond RLIMIT_MEMLOCK it stays unlocked
    return {pages, mapped};
}

void free_secret_pages(SecretPages pages) noexcept {
    (void)::munlock(pages.data, pages.size);
    (void)::munmap(pages.data, pages.size);
}

unsigned long process_id() {
    return static_cast<unsigned long>(::getpid());
}

void remove_environment_variable(const char* name) {
    (void)::unsetenv(name);
}

void settle_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            (void)::open("/dev/null", O_RDWR);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
}

void watch_session_end(bool (* /*on_end*/)(SessionEnd)) {}

void service_stopped() {}

SocketOption listening_address_option() {
    return {SOL_SOCKET, SO_REUSEADDR};
}

std::expected<SystemRoots, std::uint32_t> system_roots() {
    return SystemRoots{true, {}};
}

std::optional<std::filesystem::path> config_folder() {
    return user_folder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> state_folder() {
    if (const char* value = variable("XDG_STATE_HOME")) {
        return std::filesystem::path(value) / "chancela";
    }
    if (const char* home = variable("HOME")) {
        return std::filesystem::path(home) / ".local" / "state" / "chancela";
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> vendor_pkcs11_modules() {
    return {
        "/usr/lib/libIDPrimePKCS11.so",
        "/usr/lib/libeToken.so",
        "/usr/lib/libeTPkcs11.so",
        "/usr/local/lib/libpteidpkcs11.so",
        "/usr/lib/libaetpkss.so.3",
        // One path, joined with the multiarch folder.
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
        "/usr/lib/" CHANCELA_LIBRARY_ARCHITECTURE "opensc-pkcs11.so",
        "/usr/lib/softhsm/libsofthsm2.so",
    };
}

const PlaceNotes& place_notes() {
    static const PlaceNotes notes{
        "Settings: ${XDG_CONFIG_HOME:-~/.config}/chancela/config.json (mode 600), a JSON object "
        "with\n"
        "  pin_token                           the token's PIN\n",
        "Activity record and log: ${XDG_STATE_HOME:-~/.local/state}/chancela/atividade.jsonl and\n"
        "chancela.log\n",
        "  CHANCELA_STORE_DIR   the folder that stands in for the Windows certificate store\n",
        "XDG_STATE_HOME nor HOME",
    };
    return notes;
}

} // namespace chancela::sistema
