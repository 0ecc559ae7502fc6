#pragma once

// The window calls made around a provider's PIN window. Elsewhere than on Windows there is no
// desktop: the stand-in behaves as a desktop on which no window has the focus.

#include "plataforma/win_types.hpp"

#ifndef _WIN32

using UINT = unsigned int;

inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(-1);
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(-2);
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;

HWND GetForegroundWindow();
HWND GetDesktopWindow();
BOOL SetForegroundWindow(HWND window);
BOOL BringWindowToTop(HWND window);
BOOL SetWindowPos(HWND window, HWND insert_after, int x, int y, int cx, int cy, UINT flags);

#endif
