#pragma once

#include <cstdint>
#include <vector>

namespace chancela::fuzz {

// The DER of a small self-signed certificate (EC P-256, made once per process with OpenSSL), for
// the targets that need a signer's certificate but do not fuzz it.
const std::vector<std::uint8_t>& test_certificate();

} // namespace chancela::fuzz
