#pragma once

#include "plataforma/win_types.hpp"

#ifndef _WIN32

// Console control events. Elsewhere than on Windows, SIGTERM arrives as CTRL_SHUTDOWN_EVENT and
// SIGHUP as CTRL_LOGOFF_EVENT, each on a thread made for the event, as Windows does.
inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD CTRL_LOGOFF_EVENT = 5;
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using PHANDLER_ROUTINE = BOOL(WINAPI*)(DWORD);

// Adds (add != FALSE) or removes a handler. Handlers run last-added first until one returns TRUE;
// when none does, the signal takes its default action.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);

#endif
