#include "plataforma/biblioteca_dinamica.hpp"

#include <dlfcn.h>

namespace {

thread_local std::string last_load_error;

std::string to_utf8(LPCWSTR text) {
    std::string out;
    for (; *text != 0; ++text) {
        auto c = static_cast<std::uint32_t>(*text);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace

HMODULE LoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags) {
    if (path == nullptr || file != nullptr || flags != 0) {
        last_load_error = "invalid argument";
        return nullptr;
    }
    void* handle = ::dlopen(to_utf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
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

std::string ultimo_erro_carregamento() {
    return last_load_error;
}

} // namespace chancela::plataforma
