#pragma once

// The task dialog, the one window of the service's own. Elsewhere than on Windows there is no
// desktop: the stand-in asks the installed hooks what the user does with the dialog (standin
// hooks); without hooks it says on standard error that this platform has no window and answers
// with the dialog's first button.

#include "plataforma/win_types.hpp"

#ifdef _WIN32
#include <commctrl.h>
#else

#include <cstdint>

using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using PCWSTR = const wchar_t*;
using HINSTANCE = void*;

#define CALLBACK

inline constexpr int IDCANCEL = 2;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr UINT WM_USER = 0x0400;

inline constexpr DWORD TDF_ALLOW_DIALOG_CANCELLATION = 0x0008;
inline constexpr DWORD TDF_CALLBACK_TIMER = 0x0800;
inline constexpr DWORD TDF_SIZE_TO_CONTENT = 0x01000000;
inline constexpr UINT TDN_CREATED = 0;
inline constexpr UINT TDN_BUTTON_CLICKED = 2;
inline constexpr UINT TDN_TIMER = 4;
inline constexpr UINT TDN_DESTROYED = 5;
inline constexpr UINT TDM_CLICK_BUTTON = WM_USER + 102;

struct TASKDIALOG_BUTTON {
    int nButtonID;
    PCWSTR pszButtonText;
};

using PFTASKDIALOGCALLBACK = HRESULT (*)(HWND window, UINT notification, WPARAM wparam,
                                         LPARAM lparam, LONG_PTR reference_data);

// The fields the service sets, under their Windows names.
struct TASKDIALOGCONFIG {
    UINT cbSize;
    HWND hwndParent;
    HINSTANCE hInstance;
    DWORD dwFlags;
    PCWSTR pszWindowTitle;
    PCWSTR pszMainInstruction;
    PCWSTR pszContent;
    UINT cButtons;
    const TASKDIALOG_BUTTON* pButtons;
    int nDefaultButton;
    PCWSTR pszFooter;
    PFTASKDIALOGCALLBACK pfCallback;
    LONG_PTR lpCallbackData;
};

// Shows the dialog until a button is pressed (TDM_CLICK_BUTTON presses one from the callback).
HRESULT TaskDialogIndirect(const TASKDIALOGCONFIG* config, int* button, int* radio_button,
                           BOOL* verification_checked);

// The stand-in knows TDM_CLICK_BUTTON sent to the dialog it shows.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

#endif
