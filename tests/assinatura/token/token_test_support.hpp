#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "comum/openssl.hpp"

namespace chancela::test {

using Key = openssl::PkeyPtr;

// A fresh key: RSA of `bits`, or a P-256 key when bits is 0 (quick, for certificates that are
// only read).
Key make_key(int bits);

// A self-signed DER certificate for `key` whose serial number is `serial_hex`.
std::vector<std::uint8_t> make_certificate(EVP_PKEY* key, std::string_view serial_hex);

// The key as unencrypted PKCS#8 PEM.
std::string private_key_pem(EVP_PKEY* key);

} // namespace chancela::test
