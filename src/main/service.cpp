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

#ifndef _WIN32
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
    if (abandoned_work) {
        // A back end is still running after the stop (a PIN window left open, say): end the
        // process without waiting for it.
        std::_Exit(0);
    }
    return 0;
}

} // namespace chancela
