#pragma once

// The system's message for an error code, in the form the service shows it, and the HRESULT form
// of an error code.

#include <cstdint>
#include <memory>
#include <string>

#include "comum/owner.hpp"
#include "comum/text.hpp"
#include "comum/wide.hpp"
#include "plataforma/kernel32.hpp"

namespace chancela::plataforma {

// The HRESULT form of a system error code: a positive code keeps its low 16 bits under the
// facility of Windows error codes (7) with the severity bit; 0 and negative values (already
// HRESULTs) stay as they are.
inline std::uint32_t hresult_of(DWORD error) {
    if (static_cast<std::int32_t>(error) <= 0) {
        return error;
    }
    return (error & 0xFFFF) | (7u << 16) | 0x80000000u;
}

// FormatMessageW's text for `code` in UTF-8 without its trailing blanks, then the code in hex:
// "Access is denied. (0x80070005)"; the hex alone when the system has no message for the code.
inline std::string system_error_text(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    const Owner<wchar_t, LocalFree> owned(buffer);
    std::string message;
    if (length > 0 && buffer != nullptr) {
        message = wide::to_utf8(std::wstring_view(buffer, length));
        message.erase(message.find_last_not_of(" \t\n\v\f\r") + 1);
    }
    const std::string hex = hex_code(code);
    return message.empty() ? hex : message + " (" + hex + ")";
}

} // namespace chancela::plataforma
