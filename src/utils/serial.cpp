#include <vector>

#include <openssl/asn1.h>
#include <openssl/err.h>

#include "comum/hex.hpp"
#include "comum/openssl.hpp"
#include "utils/certificado.hpp"
#include "utils/unicode.hpp"

namespace chancela {

std::optional<std::string> texto_serial(const X509* certificado) {
    const openssl::DiscardErrors discard_errors;
    if (certificado == nullptr) {
        return std::nullopt;
    }
    const openssl::BignumPtr number(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificado), nullptr));
    if (!number) {
        return std::nullopt;
    }
    const openssl::Owned<char> hex(BN_bn2hex(number.get()));
    if (!hex) {
        return std::nullopt;
    }
    return std::string(hex.get());
}

bool serial_confere(std::string_view pedido, std::string_view serial) {
    return unicode::lowercase(pedido) == unicode::lowercase(serial);
}

std::string texto_serial_store(std::span<const std::uint8_t> blob) {
    // The blob holds the least significant byte first; the text starts with the most.
    const std::vector<std::uint8_t> big_endian(blob.rbegin(), blob.rend());
    return hex(big_endian);
}

} // namespace chancela
