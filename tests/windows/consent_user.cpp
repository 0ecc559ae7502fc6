// Test tool of the Wine run: plays the user at chancela's consent window.
//     consent_user SECONDS LABEL
// Waits up to SECONDS for a visible dialog titled "chancela" of a chancela.exe process that holds
// a button labelled LABEL, prints what the window shows (UTF-8, one line per control), presses
// that button as a click does and waits for the window to close.
//     title: chancela
//     topmost: yes|no
//     static: <text>                 each text control, in the window's order
//     button: <label>                "button (default):" for the default button
// Exit status: 0 pressed and closed, 1 no such window in time, 2 usage, 3 the window stayed open.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

std::wstring wide(const char* text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    out.resize(std::wcslen(out.c_str()));
    return out;
}

// The bytes as they are: no code page stands between the texts and the test.
void print(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

std::wstring window_text(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::wstring class_name(HWND window) {
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

bool of_chancela(HWND window) {
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == nullptr) {
        return false;
    }
    wchar_t path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    const bool named = QueryFullProcessImageNameW(process, 0, path, &size) != 0;
    CloseHandle(process);
    const std::wstring_view image(path, size);
    const std::wstring_view exe = L"\\chancela.exe";
    return named && image.size() >= exe.size() &&
           _wcsicmp(path + image.size() - exe.size(), exe.data()) == 0;
}

std::vector<HWND> children(HWND window) {
    std::vector<HWND> found;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM list) {
            reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// The service's consent dialogs: its other top-level window, hidden, has the same title.
std::vector<HWND> consent_windows() {
    std::vector<HWND> found;
    EnumWindows(
        [](HWND window, LPARAM list) {
            if (IsWindowVisible(window) && class_name(window) == L"#32770" &&
                window_text(window) == L"chancela" && of_chancela(window)) {
                reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

bool is_button(HWND control) {
    return _wcsicmp(class_name(control).c_str(), L"Button") == 0;
}

void describe(HWND window) {
    print("title: " + utf8(window_text(window)));
    const bool topmost = (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
    print(std::string("topmost: ") + (topmost ? "yes" : "no"));
    for (const HWND control : children(window)) {
        const std::wstring text = window_text(control);
        if (text.empty() || !IsWindowVisible(control)) {
            continue;
        }
        if (is_button(control)) {
            const bool by_default =
                (GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
            print(std::string(by_default ? "button (default): " : "button: ") + utf8(text));
        } else {
            print("static: " + utf8(text));
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: consent_user SECONDS LABEL\n", stderr);
        return 2;
    }
    const std::wstring label = wide(argv[2]);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[1]));
    do {
        for (const HWND window : consent_windows()) {
            for (const HWND control : children(window)) {
                if (!is_button(control) || window_text(control) != label) {
                    continue;
                }
                describe(window);
                // A click: the button tells its dialog, which closes with that answer.
                DWORD_PTR result = 0;
                SendMessageTimeoutW(control, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 10'000, &result);
                const auto closing = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (IsWindow(window) && std::chrono::steady_clock::now() < closing) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                if (IsWindow(window)) {
                    std::fputs("the window stayed open after the click\n", stderr);
                    return 3;
                }
                return 0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    std::fprintf(stderr, "no chancela window with a button \"%s\" in %s s\n", argv[2], argv[1]);
    return 1;
}
