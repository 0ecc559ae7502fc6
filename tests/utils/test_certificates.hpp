#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "comum/openssl.hpp"

// Small self-signed certificates made with OpenSSL for the tests.
namespace chancela::test {

struct CertSpec {
    std::string common_name;   // UTF-8; empty leaves the subject without a common name
    bool bmp_string = false;   // write the common name as a BMPString
    std::string serial = "01"; // hexadecimal, "-" in front for a negative serial
    std::string not_after = "301231233000Z"; // UTCTime (13 characters) or GeneralizedTime
    int key_bits = 2048;
};

struct Identity {
    openssl::X509Ptr certificate;
    openssl::PkeyPtr key;

    std::vector<std::uint8_t> der() const;
    std::string certificate_pem() const;
    std::string key_pem() const;              // PKCS #8
    std::vector<std::uint8_t> pkcs12() const; // certificate and key, no password
};

// An RSA key of that size; keys are made once per size and shared, to keep the tests fast.
openssl::PkeyPtr rsa_key(int bits);

Identity make_identity(const CertSpec& spec);

} // namespace chancela::test
