#include <cstdio>
#include <memory>

#include "assinatura/windows/windows.hpp"
#include "comum/wide.hpp"
#include "plataforma/kernel32.hpp"

namespace chancela {
namespace {

struct LocalFreer {
    void operator()(wchar_t* memory) const noexcept { LocalFree(memory); }
};

// HRESULT_FROM_WIN32: a positive code keeps its low 16 bits under FACILITY_WIN32 with the
// severity bit; 0 and negative values (already HRESULTs) stay as they are.
std::uint32_t hresult_from_win32(DWORD error) {
    if (static_cast<std::int32_t>(error) <= 0) {
        return error;
    }
    return (error & 0xFFFF) | (7u << 16) | 0x80000000u;
}

std::string system_message(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    const std::unique_ptr<wchar_t, LocalFreer> owned(buffer);
    if (length == 0 || buffer == nullptr) {
        return {};
    }
    std::string message = wide::to_utf8(std::wstring_view(buffer, length));
    message.erase(message.find_last_not_of(" \t\n\v\f\r") + 1);
    return message;
}

} // namespace

std::string texto_erro_windows() {
    const std::uint32_t code = hresult_from_win32(GetLastError());
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    const std::string message = system_message(code);
    return message.empty() ? std::string(hex) : message + " (" + hex + ")";
}

} // namespace chancela
