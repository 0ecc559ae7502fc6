#pragma once

namespace chancela::sistema {

// The calling process's id.
unsigned long process_id();

// Removes the variable `name` from the process's environment (on Windows from the C runtime's
// copy and from the process's own).
void remove_environment_variable(const char* name);

// Readies the standard streams of the service. On POSIX, a process started without standard
// streams would give their numbers to its first sockets, which would then receive the console
// lines: the missing ones are held with /dev/null instead, so those lines are lost as intended;
// and a closed stream or peer becomes an error value, not SIGPIPE. Nothing to do on Windows.
void settle_standard_streams();

enum class SessionEnd { logoff, shutdown };

// Watches for the end of the user's session and calls `on_end` on a thread of its own when it
// comes; when `on_end` returns true, the session is held (at most 35 s: the server's graceful
// stop and a little more) until service_stopped() is called, since it may end as soon as the
// answer goes. On Windows a GUI program hears of the end of the session only through a top-level
// window (a hidden one here): the console control handler is not called for it in a process that
// has loaded user32. Elsewhere the console control events already carry the end of the session:
// nothing to watch.
void watch_session_end(bool (*on_end)(SessionEnd end));

// The service has stopped: a session end that waits for it may go on.
void service_stopped();

} // namespace chancela::sistema
