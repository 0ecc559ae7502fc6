// The system layer on Windows: time, console, secret pages, the process, places, sockets and the
// roots the system trusts.

#include <winsock2.h>

#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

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
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

// %`name`%\chancela; nothing when the variable is not set or empty.
std::optional<std::filesystem::path> profile_folder(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    if (value == nullptr || *value == 0) {
        return std::nullopt;
    }
    return std::filesystem::path(value) / L"chancela";
}

// The end of the session: what to call, and the event set when the server has stopped.
bool (*session_end_handler)(SessionEnd) = nullptr;
HANDLE stopped_event = nullptr;

// Windows does not call a console control handler with the logoff and shutdown events in a
// process that has loaded user32 (this one has), and a GUI program learns of them only from
// WM_QUERYENDSESSION and WM_ENDSESSION, which go to top-level windows alone. The session may end
// as soon as WM_ENDSESSION returns, so the answer waits for the graceful stop (the server's limit
// and a little more).
LRESULT CALLBACK on_session_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_QUERYENDSESSION) {
        return TRUE;
    }
    if (message == WM_ENDSESSION) {
        if (wparam != FALSE) {
            const bool logoff = (static_cast<DWORD>(lparam) & ENDSESSION_LOGOFF) != 0;
            if (session_end_handler(logoff ? SessionEnd::logoff : SessionEnd::shutdown) &&
                stopped_event != nullptr) {
                (void)WaitForSingleObject(stopped_event, 35'000);
            }
        }
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace

void broken_down(std::time_t t, std::tm& local, std::tm& utc) {
    localtime_s(&local, &t);
    gmtime_s(&utc, &t);
}

void write_standard(StandardStream stream, std::string_view bytes) noexcept {
    HANDLE handle =
        GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    (void)WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

SecretPages allocate_secret_pages(std::size_t size) noexcept {
    const std::size_t page = page_size();
    const std::size_t mapped = (size / page + 1) * page;
    void* pages = VirtualAlloc(nullptr, mapped, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (pages == nullptr) {
        return {};
    }
    (void)VirtualLock(pages, mapped); // beyond the working set's lock quota it stays unlocked
    return {pages, mapped};
}

void free_secret_pages(SecretPages pages) noexcept {
    (void)VirtualUnlock(pages.data, pages.size);
    (void)VirtualFree(pages.data, 0, MEM_RELEASE);
}

unsigned long process_id() {
    return GetCurrentProcessId();
}

void remove_environment_variable(const char* name) {
    (void)_putenv_s(name, "");
    (void)SetEnvironmentVariableA(name, nullptr);
}

void settle_standard_streams() {}

// A hidden top-level window (a message-only window gets no broadcast) with its own thread and
// message loop. Without it the service runs on, without the logoff/shutdown stop.
void watch_session_end(bool (*on_end)(SessionEnd)) {
    session_end_handler = on_end;
    stopped_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread([] {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = on_session_message;
        window_class.hInstance = instance;
        window_class.lpszClassName = L"chancela.sessao";
        if (RegisterClassW(&window_class) == 0) {
            return;
        }
        const HWND window =
            CreateWindowExW(0, window_class.lpszClassName, L"chancela", WS_OVERLAPPED, 0, 0, 0, 0,
                            nullptr, nullptr, instance, nullptr);
        if (window == nullptr) {
            return;
        }
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            DispatchMessageW(&message);
        }
    }).detach();
}

void service_stopped() {
    if (stopped_event != nullptr) {
        (void)SetEvent(stopped_event);
    }
}

SocketOption listening_address_option() {
    // mingw-w64 defines the option as an unsigned value (~SO_REUSEADDR), the Windows SDK as an int.
    return {SOL_SOCKET, static_cast<int>(SO_EXCLUSIVEADDRUSE)};
}

std::expected<SystemRoots, std::uint32_t> system_roots() {
    struct CloseStore {
        void operator()(HCERTSTORE store) const { (void)CertCloseStore(store, 0); }
    };
    const std::unique_ptr<void, CloseStore> store(CertOpenSystemStoreW(0, L"ROOT"));
    if (!store) {
        return std::unexpected(static_cast<std::uint32_t>(GetLastError()));
    }
    SystemRoots roots;
    // Each call frees the context it is given and returns the next; the last returns null.
    for (PCCERT_CONTEXT entry = CertEnumCertificatesInStore(store.get(), nullptr); entry != nullptr;
         entry = CertEnumCertificatesInStore(store.get(), entry)) {
        roots.certificates.emplace_back(entry->pbCertEncoded,
                                        entry->pbCertEncoded + entry->cbCertEncoded);
    }
    return roots;
}

std::optional<std::filesystem::path> config_folder() {
    return profile_folder(L"APPDATA");
}

std::optional<std::filesystem::path> state_folder() {
    return profile_folder(L"LOCALAPPDATA");
}

std::vector<std::filesystem::path> vendor_pkcs11_modules() {
    return {
        LR"(C:\Program Files\Gemalto\Classic Client\idprimepkcs11.dll)",
        LR"(C:\Program Files\SafeNet\Authentication\SAC\Win32\cknfast.dll)",
        LR"(C:\Windows\System32\libeTPkcs11.dll)",
        LR"(C:\Windows\System32\pteidpkcs11.dll)",
        LR"(C:\Windows\System32\aetpkss1.dll)",
    };
}

const PlaceNotes& place_notes() {
    static const PlaceNotes notes{
        "Settings: %APPDATA%\\chancela\\config.json, a JSON object with\n"
        "  pin_token or pin_token_dpapi        the token's PIN (plain, or protected with DPAPI)\n",
        "Activity record and log: %LOCALAPPDATA%\\chancela\\atividade.jsonl and chancela.log\n",
        "",
        "LOCALAPPDATA",
    };
    return notes;
}

} // namespace chancela::sistema
