#pragma once

// Loading a shared library at run time. On Windows the system's LoadLibraryExW, GetProcAddress
// and FreeLibrary are used; elsewhere these stand-ins map them onto dlopen, dlsym and dlclose.

#include <string>

#include "plataforma/win_types.hpp"

#ifndef _WIN32
using FARPROC = void (*)();

// Opens the library at `path` (UTF-16 or UTF-32, as wchar_t is wide, converted to UTF-8 for the
// system). `file` must be null; no flag is supported (0). Null on failure.
HMODULE LoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);
#else
#include "plataforma/system_message.hpp"
#endif

namespace chancela::plataforma {

// load_library(path): loads the library at `path` (LoadLibraryExW), on Windows without a system
// dialog for a missing drive or a damaged file while it loads. Null on failure; released with
// FreeLibrary.
//
// load_failure_text(): why the calling thread's last load failed, as the system loader words it.
#ifdef _WIN32
inline HMODULE load_library(const std::wstring& path) {
    DWORD previous = 0;
    const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous) != FALSE;
    const HMODULE library = LoadLibraryExW(path.c_str(), nullptr, 0);
    if (mode_set && previous != SEM_FAILCRITICALERRORS) {
        SetThreadErrorMode(previous, nullptr);
    }
    return library;
}

inline std::string load_failure_text() {
    return system_error_text(GetLastError());
}
#else
HMODULE load_library(const std::wstring& path);
std::string load_failure_text();
#endif

} // namespace chancela::plataforma
