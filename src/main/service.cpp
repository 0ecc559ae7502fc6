#include "main/service.hpp"

#include <csignal>
#include <exception>
#include "comum/texto.hpp"
#include <optional>
#include <thread>

#include <boost/asio/signal_set.hpp>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "comum/console.hpp"
#include "main/server.hpp"
#include "main/shutdown.hpp"
#include "plataforma/console_control.hpp"

namespace chancela {
namespace {

namespace asio = boost::asio;

// Called by the system on a thread of its own for each console control event.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
        return FALSE;
    }
    console::out("Sistema está desligando...");
    ShutdownSlot& slot = ShutdownSlot::instance();
    std::lock_guard lock(slot.mutex);
    if (slot.sender) {
        slot.sender->send();
    }
    return TRUE;
}

#ifdef _WIN32
// Set when the server has stopped: the end of a session waits for it (see below).
HANDLE service_stopped = nullptr;

// Windows does not call a console control handler with the logoff and shutdown events in a
// process that has loaded user32 (this one has), and a GUI program learns of them only from
// WM_QUERYENDSESSION and WM_ENDSESSION, which go to top-level windows alone. The end of the
// session becomes the same handler call. The session may end as soon as WM_ENDSESSION returns,
// so the answer waits for the graceful stop (the server's limit and a little more).
LRESULT CALLBACK on_session_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_QUERYENDSESSION) {
        return TRUE;
    }
    if (message == WM_ENDSESSION) {
        if (wparam != FALSE) {
            const bool logoff = (static_cast<DWORD>(lparam) & ENDSESSION_LOGOFF) != 0;
            if (on_console_event(logoff ? CTRL_LOGOFF_EVENT : CTRL_SHUTDOWN_EVENT) &&
                service_stopped != nullptr) {
                (void)WaitForSingleObject(service_stopped, 35'000);
            }
        }
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// A hidden top-level window (a message-only window gets no broadcast) with its own thread and
// message loop. Without it the service runs on, without the logoff/shutdown stop.
void watch_session_end() {
    service_stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread([] {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = on_session_message;
        window_class.hInstance = instance;
        window_class.lpszClassName = L"chancela.sessao";
        if (RegisterClassW(&window_class) == 0) {
            return;
        }
        const HWND window = CreateWindowExW(0, window_class.lpszClassName, L"chancela",
                                            WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                            instance, nullptr);
        if (window == nullptr) {
            return;
        }
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            DispatchMessageW(&message);
        }
    }).detach();
}
#else
// Started without standard streams, the first sockets would take their numbers and receive the
// console lines: hold them with /dev/null instead, so those lines are lost as intended.
void hold_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            (void)::open("/dev/null", O_RDWR);
        }
    }
}
#endif

} // namespace

asio::ip::tcp::endpoint service_address() {
    return {asio::ip::make_address_v4("127.0.0.1"), 60320};
}

int run_service(const http::Backends& backends, asio::ip::tcp::endpoint address) {
#ifndef _WIN32
    hold_standard_streams();
    std::signal(SIGPIPE, SIG_IGN); // a closed console stream or peer is an error value, not a kill
#endif
    std::optional<asio::io_context> runtime;
    std::optional<asio::signal_set> interrupt;
    try {
        runtime.emplace(1);
        interrupt.emplace(*runtime, SIGINT);
    } catch (const std::exception& e) {
        console::err(chancela::format("Failed building the Runtime: {}", e.what()));
        return 101;
    }

    ShutdownChannel channel;
    {
        ShutdownSlot& slot = ShutdownSlot::instance();
        std::lock_guard lock(slot.mutex);
        slot.sender.emplace(channel.sender());
    }
    (void)SetConsoleCtrlHandler(on_console_event, TRUE); // without it, no logoff/shutdown stop
#ifdef _WIN32
    watch_session_end();
#endif

    ServerSettings settings;
    settings.address = address;
    bool abandoned_work = false;
    {
        Server server(*runtime, settings, [backends] { return make_application(backends); });
        if (auto bound = server.bind(); !bound) {
            console::err(chancela::format("Error: {}", bound.error().message()));
            return 1;
        }

        try {
            server.start([&] { interrupt->cancel(); });
            std::thread([receiver = channel.receiver(), handle = server.handle()] {
                (void)receiver.receive();
                console::out("Recebido sinal de desligamento, encerrando servidor PKI...");
                handle.stop(true);
            }).detach();
        } catch (const std::exception& e) {
            console::err(chancela::format("Failed building the Runtime: {}", e.what()));
            return 101;
        }

        // Ctrl+C: stop at once, without the graceful wait.
        interrupt->async_wait([handle = server.handle()](boost::system::error_code ec, int) {
            if (!ec) {
                handle.stop(false);
            }
        });

        runtime->run();
        abandoned_work = server.abandoned_work();
    }
#ifdef _WIN32
    (void)SetEvent(service_stopped);
#endif
    if (abandoned_work) {
        // A back end is still running after the stop (a PIN window left open, say): end the
        // process without waiting for it.
        std::_Exit(0);
    }
    return 0;
}

} // namespace chancela
