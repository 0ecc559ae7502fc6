#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "comum/hex.hpp"

namespace chancela {

// Lower-case hexadecimal of the bytes' SHA-256; nothing when OpenSSL fails (out of memory).
std::optional<std::string> sha256_hex(std::span<const std::uint8_t> bytes);
std::optional<std::string> sha256_hex(std::string_view bytes);

} // namespace chancela
