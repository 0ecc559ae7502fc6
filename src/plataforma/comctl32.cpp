// The stand-in's task dialog: the installed hooks play the user; without them there is no
// desktop, and the dialog's first button answers.

#include "plataforma/comctl32.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "comum/console.hpp"
#include "comum/log_text.hpp"
#include "comum/wide.hpp"
#include "plataforma/standin_state.hpp"

using namespace chancela::standin;

namespace {

// The dialog a thread shows, and the button its callback pressed.
struct Shown {
    HWND window;
    std::optional<int> pressed;
};
thread_local Shown* shown = nullptr;

HWND next_window() {
    static std::atomic<std::uintptr_t> next{0x20000};
    return reinterpret_cast<HWND>(next.fetch_add(0x10));
}

HRESULT notify(const TASKDIALOGCONFIG& config, HWND window, UINT notification, WPARAM wparam) {
    return config.pfCallback != nullptr
               ? config.pfCallback(window, notification, wparam, 0, config.lpCallbackData)
               : S_OK;
}

} // namespace

HRESULT TaskDialogIndirect(const TASKDIALOGCONFIG* config, int* button, int*, BOOL*) {
    trace("TaskDialogIndirect");
    if (config == nullptr || config->cButtons == 0 || config->pButtons == nullptr) {
        return E_FAIL;
    }
    const DialogAnswer answer = dialog_answer(*config);
    if (!answer.shown) {
        const TASKDIALOG_BUTTON& first = config->pButtons[0];
        // The instruction names the page's origin, a caller's value: bounded as the log shows
        // those.
        chancela::console::err(
            "Esta plataforma não tem janela: \"" +
            chancela::log_text::bounded(chancela::wide::to_utf8(
                config->pszMainInstruction != nullptr ? config->pszMainInstruction : L"")) +
            "\" respondida com \"" + chancela::wide::to_utf8(first.pszButtonText) + "\".");
        if (button != nullptr) {
            *button = first.nButtonID;
        }
        return S_OK;
    }
    Shown dialog{next_window(), std::nullopt};
    shown = &dialog;
    notify(*config, dialog.window, TDN_CREATED, 0);
    if (answer.button) {
        dialog.pressed = answer.button;
    } else if ((config->dwFlags & TDF_CALLBACK_TIMER) == 0) {
        // A user who never answers a dialog without a timer: it would stay open for good.
        shown = nullptr;
        return E_FAIL;
    }
    // No answer: the timer ticks, as Windows's does about every 200 ms, until the callback
    // presses a button.
    const auto opened = std::chrono::steady_clock::now();
    while (!dialog.pressed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - opened);
        notify(*config, dialog.window, TDN_TIMER, static_cast<WPARAM>(elapsed.count()));
    }
    notify(*config, dialog.window, TDN_BUTTON_CLICKED, static_cast<WPARAM>(*dialog.pressed));
    notify(*config, dialog.window, TDN_DESTROYED, 0);
    shown = nullptr;
    if (button != nullptr) {
        *button = *dialog.pressed;
    }
    return S_OK;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM) {
    trace("SendMessageW");
    if (shown != nullptr && window == shown->window && message == TDM_CLICK_BUTTON) {
        shown->pressed = static_cast<int>(wparam);
    }
    return 0;
}
