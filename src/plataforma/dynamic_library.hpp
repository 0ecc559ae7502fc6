#pragma once

// Loading a shared library at run time. On Windows the system's LoadLibraryExW, GetProcAddress
// and FreeLibrary are used; elsewhere these stand-ins map them onto dlopen, dlsym and dlclose.

#include "plataforma/win_types.hpp"

#ifndef _WIN32
#include <string>

using FARPROC = void (*)();

// Opens the library at `path` (UTF-16 or UTF-32, as wchar_t is wide, converted to UTF-8 for the
// system). `file` must be null; no flag is supported (0). Null on failure.
HMODULE LoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);

namespace chancela::plataforma {

// Why the calling thread's last LoadLibraryExW failed, as the system loader words it.
std::string load_failure_text();

} // namespace chancela::plataforma
#endif
