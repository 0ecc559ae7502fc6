#include "plataforma/console_control.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<PHANDLER_ROUTINE> handlers;
    int pipe_read = -1;
    int pipe_write = -1;
    bool started = false;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

constexpr std::array<int, 2> forwarded_signals{SIGTERM, SIGHUP};

DWORD event_of(int signal) {
    return signal == SIGHUP ? CTRL_LOGOFF_EVENT : CTRL_SHUTDOWN_EVENT;
}

extern "C" void on_signal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    (void)::write(registry().pipe_write, &byte, 1);
    errno = saved;
}

// Runs each event's handlers on a thread of its own, as Windows does.
void dispatch(int pipe_read) {
    unsigned char byte = 0;
    while (::read(pipe_read, &byte, 1) == 1 || errno == EINTR) {
        const int signal = byte;
        std::thread([signal] {
            std::vector<PHANDLER_ROUTINE> handlers;
            {
                std::lock_guard lock(registry().mutex);
                handlers = registry().handlers;
            }
            const bool handled =
                std::any_of(handlers.rbegin(), handlers.rend(),
                            [&](PHANDLER_ROUTINE h) { return h(event_of(signal)) != FALSE; });
            if (!handled) {
                std::signal(signal, SIG_DFL);
                std::raise(signal);
            }
        }).detach();
    }
}

bool start_dispatcher(Registry& reg) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return false;
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    reg.pipe_read = fds[0];
    reg.pipe_write = fds[1];
    try {
        std::thread(dispatch, reg.pipe_read).detach();
    } catch (...) {
        return false;
    }
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : forwarded_signals) {
        if (sigaction(signal, &action, nullptr) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
    if (routine == nullptr) {
        return TRUE;
    }
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (add == FALSE) {
        auto it = std::find(reg.handlers.rbegin(), reg.handlers.rend(), routine);
        if (it == reg.handlers.rend()) {
            return FALSE;
        }
        reg.handlers.erase(std::next(it).base());
        return TRUE;
    }
    if (!reg.started) {
        if (!start_dispatcher(reg)) {
            return FALSE;
        }
        reg.started = true;
    }
    reg.handlers.push_back(routine);
    return TRUE;
}
