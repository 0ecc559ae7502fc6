#pragma once

// Test controls of the stand-in for the Windows interfaces (not on Windows): they make calls fail
// for one identity, change what an identity's key reports, set the window with the focus and
// trace the calls a thread makes, and play the user of the service's dialogs. The first use
// installs them as the stand-in's hooks.

#include <functional>
#include <string>
#include <vector>

#include "plataforma/standin_hooks.hpp"

#ifndef _WIN32

namespace chancela::standin {

struct Failure {
    Call call;
    std::string identity{}; // empty: every identity
    DWORD argument = 0;     // 0: any
    DWORD error = 0;        // the last error the call leaves; 0: the usual code for that call
};

// From now until reset(), matching calls fail.
void fail(Failure failure);

void configure_key(const std::string& identity, KeySettings settings);

// The window GetForegroundWindow returns (null by default: no window has the focus).
void set_foreground_window(HWND window);

// Who answers the task dialogs from now on, on the thread that shows each (null: no desktop, as
// without controls). The user may block to take their time.
using DialogUser = std::function<DialogAnswer(const TASKDIALOGCONFIG& config)>;
void answer_dialogs(DialogUser user);

// Records the names of the stand-in's calls made by the calling thread, from now on.
void start_trace();
std::vector<std::string> take_trace();

// Back to no failures, default keys, no foreground window, no desktop for dialogs.
void reset();

} // namespace chancela::standin

#endif
