#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "comum/base64.hpp"
#include "plataforma/cryptoapi.hpp"
#include "plataforma/kernel32.hpp"

namespace chancela::test {

// The "pin_token_dpapi" form of a PIN: Base64 of what CryptProtectData makes of its bytes for the
// current user (the system's DPAPI on Windows, the stand-in's elsewhere); nothing when the call
// fails.
inline std::optional<std::string> protect_for_current_user(std::string_view pin) {
    std::string bytes(pin);
    DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"chancela", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
        return std::nullopt;
    }
    std::string text = base64::encode(std::span<const std::uint8_t>(out.pbData, out.cbData));
    LocalFree(out.pbData);
    return text;
}

} // namespace chancela::test
