#include "consent/window.hpp"

#include <string>
#include <vector>

#include "comum/console.hpp"
#include "comum/text.hpp"
#include "comum/wide.hpp"
#include "plataforma/comctl32.hpp"
#include "plataforma/user32.hpp"

namespace chancela::consent {
namespace {

enum Button : int { once_button = 101, always_button = 102, refuse_button = 103 };

// What the dialog's callback needs: when to give up, and whether it did.
struct Clock {
    std::chrono::milliseconds timeout;
    bool timed_out = false;
};

HRESULT CALLBACK on_dialog(HWND window, UINT notification, WPARAM wparam, LPARAM /*lparam*/,
                           LONG_PTR data) {
    auto& clock = *reinterpret_cast<Clock*>(data); // NOLINT(performance-no-int-to-ptr)
    if (notification == TDN_CREATED) {
        // A window of a background process: brought above the browser that caused it.
        SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        SetForegroundWindow(window);
    } else if (notification == TDN_TIMER && !clock.timed_out &&
               std::chrono::milliseconds(wparam) >= clock.timeout) {
        clock.timed_out = true;
        SendMessageW(window, TDM_CLICK_BUTTON, refuse_button, 0);
    }
    return S_OK;
}

} // namespace

Answer ask_in_window(const Question& question, std::chrono::milliseconds timeout) {
    const WindowText text = window_text(question, std::chrono::ceil<std::chrono::seconds>(timeout));
    const std::wstring title = wide::from_utf8(text.title);
    const std::wstring instruction = wide::from_utf8(text.instruction);
    const std::wstring content = wide::from_utf8(text.content);
    const std::wstring footer = wide::from_utf8(text.footer);
    const std::wstring once = wide::from_utf8(allow_once);
    const std::wstring always = wide::from_utf8(allow_always);
    const std::wstring no = wide::from_utf8(refuse);

    std::vector<TASKDIALOG_BUTTON> buttons{{once_button, once.c_str()}};
    if (question.rememberable) {
        buttons.push_back({always_button, always.c_str()});
    }
    buttons.push_back({refuse_button, no.c_str()});

    Clock clock{timeout};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_CALLBACK_TIMER | TDF_SIZE_TO_CONTENT;
    config.pszWindowTitle = title.c_str();
    config.pszMainInstruction = instruction.c_str();
    config.pszContent = content.c_str();
    config.cButtons = static_cast<UINT>(buttons.size());
    config.pButtons = buttons.data();
    config.nDefaultButton = refuse_button;
    config.pszFooter = footer.c_str();
    config.pfCallback = on_dialog;
    config.lpCallbackData = reinterpret_cast<LONG_PTR>(&clock);

    int pressed = 0;
    if (const HRESULT result = TaskDialogIndirect(&config, &pressed, nullptr, nullptr);
        result != S_OK) {
        console::err(format("Não foi possível mostrar a janela de consentimento ({}): "
                            "pedido recusado.",
                            hex_code(static_cast<std::uint32_t>(result))));
        return Answer::refused;
    }
    if (clock.timed_out) {
        return Answer::timed_out;
    }
    switch (pressed) {
    case once_button:
        return Answer::once;
    case always_button:
        return question.rememberable ? Answer::always : Answer::refused;
    default: // "Recusar", the close box, Esc
        return Answer::refused;
    }
}

} // namespace chancela::consent
