/*
 * Loads shared libraries through dlopen, dlsym and dlclose, and keeps the reason for a failed load
 * per thread, so load_failure_text must be called on the thread that called load_library.
 */
#include "plataforma/dynamic_library.hpp"

#include <dlfcn.h>

#include "comum/wide.hpp"

namespace {

thread_local std::string last_load_error;

} // namespace

HMODULE LoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags) {
    if (path == nullptr || file != nullptr || flags != 0) {
        last_load_error = "invalid argument";
        return nullptr;
    }
    void* handle = ::dlopen(chancela::wide::to_utf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    // dlerror forgets its message once read, so the text is copied at once; a later successful
    // load leaves the stored text as it was.
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        last_load_error = reason != nullptr ? reason : "unknown error";
    }
    return handle;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (module == nullptr || name == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(::dlsym(module, name));
}

BOOL FreeLibrary(HMODULE module) {
    return module != nullptr && ::dlclose(module) == 0 ? TRUE : FALSE;
}

namespace chancela::plataforma {

HMODULE load_library(const std::wstring& path) {
    return LoadLibraryExW(path.c_str(), nullptr, 0);
}

std::string load_failure_text() {
    return last_load_error;
}

} // namespace chancela::plataforma
