#include <cstdint>

#include "assinatura/windows/windows.hpp"
#include "plataforma/kernel32.hpp"
#include "plataforma/system_message.hpp"

namespace chancela {
namespace {

// HRESULT_FROM_WIN32: a positive code keeps its low 16 bits under FACILITY_WIN32 with the
// severity bit; 0 and negative values (already HRESULTs) stay as they are.
std::uint32_t hresult_from_win32(DWORD error) {
    if (static_cast<std::int32_t>(error) <= 0) {
        return error;
    }
    return (error & 0xFFFF) | (7u << 16) | 0x80000000u;
}

} // namespace

std::string texto_erro_windows() {
    return plataforma::system_error_text(hresult_from_win32(GetLastError()));
}

} // namespace chancela
