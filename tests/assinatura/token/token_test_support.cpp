#include "token_test_support.hpp"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace chancela::test {

Key make_key(int bits) {
    Key key(bits == 0 ? EVP_EC_gen("P-256") : EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (key == nullptr) {
        throw std::runtime_error("key generation failed");
    }
    return key;
}

std::vector<std::uint8_t> make_certificate(EVP_PKEY* key, std::string_view serial_hex) {
    openssl::X509Ptr certificate(X509_new());
    BIGNUM* number = nullptr;
    const std::string serial(serial_hex);
    if (BN_hex2bn(&number, serial.c_str()) == 0) {
        throw std::runtime_error("bad serial");
    }
    ASN1_INTEGER* asn1 = BN_to_ASN1_INTEGER(number, nullptr);
    BN_free(number);
    X509_set_version(certificate.get(), 2);
    X509_set_serialNumber(certificate.get(), asn1);
    ASN1_INTEGER_free(asn1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("TITULAR TESTE:12345678901"),
                               -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key);
    if (X509_sign(certificate.get(), key, EVP_sha256()) == 0) {
        throw std::runtime_error("certificate signing failed");
    }
    const int length = i2d_X509(certificate.get(), nullptr);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    i2d_X509(certificate.get(), &cursor);
    return der;
}

std::string private_key_pem(EVP_PKEY* key) {
    openssl::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

} // namespace chancela::test
