#include "comum/digest.hpp"

#include "comum/openssl.hpp"

namespace chancela {

std::optional<Sha256> sha256(std::span<const std::uint8_t> bytes) {
    Sha256 digest{};
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr) !=
        1) {
        // Only on failure: emptying the queue gives the thread OpenSSL's error state, which a
        // pool thread would otherwise keep until it ends.
        ERR_clear_error();
        return std::nullopt;
    }
    return digest;
}

std::optional<Sha256> sha256(std::string_view bytes) {
    return sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::optional<std::string> sha256_hex(std::span<const std::uint8_t> bytes) {
    const auto digest = sha256(bytes);
    if (!digest) {
        return std::nullopt;
    }
    return hex(*digest);
}

std::optional<std::string> sha256_hex(std::string_view bytes) {
    return sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

} // namespace chancela
