#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

// What a time-stamp token must be before anything is signed with it.
namespace chancela::timestamp {

// Checks `token` (a TimeStampToken, DER) as a verifier will: one SignerInfo, whose signature over
// the TSTInfo verifies with the certificate the token carries; that certificate has the extended
// key usage id-kp-timeStamping, in its one extended key usage extension, marked critical; the
// signed attributes hold an ESS signing-certificate or signing-certificate-v2 attribute whose
// first identifier names that certificate (the hash of its DER, and its issuer and serial number
// when given). With `roots` (DER certificates) the certificate must also chain to one of them,
// for time-stamp signing, today; without them no chain is checked: whom to trust stays the
// verifier's decision. The error is the client's text naming what failed.
std::expected<void, std::string> check_token(std::span<const std::uint8_t> token,
                                             std::span<const std::vector<std::uint8_t>> roots);

} // namespace chancela::timestamp
