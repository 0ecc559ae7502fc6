// The stand-in's window calls: a desktop where, unless a test says otherwise, no window has the
// focus.

#include "plataforma/user32.hpp"

#include "plataforma/standin_state.hpp"

using namespace chancela::standin;

namespace {

HWND desktop() {
    return reinterpret_cast<HWND>(std::uintptr_t{0x10010});
}

} // namespace

HWND GetForegroundWindow() {
    trace("GetForegroundWindow");
    return foreground_window();
}

HWND GetDesktopWindow() {
    trace("GetDesktopWindow");
    return desktop();
}

BOOL SetForegroundWindow(HWND window) {
    trace("SetForegroundWindow");
    return window != nullptr ? TRUE : failed(error_invalid_parameter);
}

BOOL BringWindowToTop(HWND window) {
    trace("BringWindowToTop");
    return window != nullptr ? TRUE : failed(error_invalid_parameter);
}

BOOL SetWindowPos(HWND window, HWND, int, int, int, int, UINT) {
    trace("SetWindowPos");
    return window != nullptr ? TRUE : failed(error_invalid_parameter);
}
