#include "comum/digest.hpp"

#include <array>

#include "comum/openssl.hpp"

namespace chancela {

std::optional<std::string> sha256_hex(std::span<const std::uint8_t> bytes) {
    const openssl::DiscardErrors discard_errors;
    std::array<std::uint8_t, 32> digest{};
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr) !=
        1) {
        return std::nullopt;
    }
    return hex(digest);
}

std::optional<std::string> sha256_hex(std::string_view bytes) {
    return sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

} // namespace chancela
