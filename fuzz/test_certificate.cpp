#include "test_certificate.hpp"

#include <memory>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "check.hpp"
#include "comum/openssl.hpp"

namespace chancela::fuzz {
namespace {

std::vector<std::uint8_t> make_certificate() {
    const openssl::PkeyPtr key(EVP_EC_gen("P-256"));
    FUZZ_CHECK(key != nullptr, "no EC key");
    const openssl::X509Ptr certificate(X509_new());
    FUZZ_CHECK(certificate != nullptr);
    X509* x = certificate.get();
    FUZZ_CHECK(X509_set_version(x, X509_VERSION_3) == 1);
    FUZZ_CHECK(ASN1_INTEGER_set(X509_get_serialNumber(x), 0x2a) == 1);
    X509_NAME* name = X509_get_subject_name(x);
    FUZZ_CHECK(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>("chancela fuzz"),
                                          -1, -1, 0) == 1);
    FUZZ_CHECK(X509_set_issuer_name(x, name) == 1);
    FUZZ_CHECK(X509_gmtime_adj(X509_getm_notBefore(x), 0) != nullptr);
    FUZZ_CHECK(X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600) != nullptr);
    FUZZ_CHECK(X509_set_pubkey(x, key.get()) == 1);
    FUZZ_CHECK(X509_sign(x, key.get(), EVP_sha256()) > 0);

    const int length = i2d_X509(x, nullptr);
    FUZZ_CHECK(length > 0);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    FUZZ_CHECK(i2d_X509(x, &out) == length);
    return der;
}

} // namespace

const std::vector<std::uint8_t>& test_certificate() {
    static const std::vector<std::uint8_t> der = make_certificate();
    return der;
}

} // namespace chancela::fuzz
