#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "comum/hex.hpp"

namespace chancela {

// A SHA-256 digest.
using Sha256 = std::array<std::uint8_t, 32>;

// The bytes' SHA-256; nothing when OpenSSL fails (out of memory).
std::optional<Sha256> sha256(std::span<const std::uint8_t> bytes);
std::optional<Sha256> sha256(std::string_view bytes);

// Lower-case hexadecimal of the bytes' SHA-256; nothing when OpenSSL fails (out of memory).
std::optional<std::string> sha256_hex(std::span<const std::uint8_t> bytes);
std::optional<std::string> sha256_hex(std::string_view bytes);

} // namespace chancela
