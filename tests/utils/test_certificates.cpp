#include "utils/test_certificates.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

namespace chancela::test {
namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

template <typename Write> std::string pem(Write write) {
    const openssl::BioPtr bio(BIO_new(BIO_s_mem()));
    check(write(bio.get()) == 1, "PEM");
    return bio_text(bio.get());
}

void add_common_name(X509_NAME* name, const CertSpec& spec) {
    if (spec.common_name.empty()) {
        check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>("Teste"), -1, -1,
                                         0) == 1,
              "organisation");
        return;
    }
    const auto* text = reinterpret_cast<const unsigned char*>(spec.common_name.data());
    const int size = static_cast<int>(spec.common_name.size());
    if (!spec.bmp_string) {
        check(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, text, size, -1, 0) ==
                  1,
              "common name");
        return;
    }
    ASN1_STRING* bmp = nullptr;
    check(ASN1_mbstring_copy(&bmp, text, size, MBSTRING_UTF8, B_ASN1_BMPSTRING) > 0, "BMPString");
    const bool added =
        X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_BMPSTRING,
                                   ASN1_STRING_get0_data(bmp), ASN1_STRING_length(bmp), -1, 0) == 1;
    ASN1_STRING_free(bmp);
    check(added, "BMPString common name");
}

void set_serial(X509* certificate, const std::string& hex) {
    BIGNUM* number = nullptr;
    check(BN_hex2bn(&number, hex.c_str()) > 0, "serial");
    const openssl::BignumPtr owned(number);
    check(BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr, "serial");
}

void set_not_after(X509* certificate, const std::string& text) {
    ASN1_TIME* time = ASN1_TIME_new();
    const bool ok = text.size() == 13 ? ASN1_UTCTIME_set_string(time, text.c_str()) == 1
                                      : ASN1_GENERALIZEDTIME_set_string(time, text.c_str()) == 1;
    const bool set = ok && X509_set1_notAfter(certificate, time) == 1;
    ASN1_TIME_free(time);
    check(set, "notAfter");
}

} // namespace

openssl::PkeyPtr rsa_key(int bits) {
    static std::mutex mutex;
    static std::map<int, openssl::PkeyPtr> keys;
    const std::lock_guard lock(mutex);
    auto& key = keys[bits];
    if (!key) {
        key.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
        check(key != nullptr, "RSA key");
    }
    check(EVP_PKEY_up_ref(key.get()) == 1, "key reference");
    return openssl::PkeyPtr(key.get());
}

Identity make_identity(const CertSpec& spec) {
    Identity identity{openssl::X509Ptr(X509_new()), rsa_key(spec.key_bits)};
    X509* certificate = identity.certificate.get();
    check(X509_set_version(certificate, 2) == 1, "version");
    set_serial(certificate, spec.serial);
    X509_NAME* name = X509_get_subject_name(certificate);
    add_common_name(name, spec);
    check(X509_set_issuer_name(certificate, name) == 1, "issuer");
    check(X509_gmtime_adj(X509_getm_notBefore(certificate), 0) != nullptr, "notBefore");
    set_not_after(certificate, spec.not_after);
    check(X509_set_pubkey(certificate, identity.key.get()) == 1, "public key");
    check(X509_sign(certificate, identity.key.get(), EVP_sha256()) > 0, "signature");
    return identity;
}

std::vector<std::uint8_t> Identity::der() const {
    unsigned char* data = nullptr;
    const int size = i2d_X509(certificate.get(), &data);
    check(size > 0, "DER");
    const openssl::Owned<unsigned char> owned(data);
    return {data, data + size};
}

std::string Identity::certificate_pem() const {
    return pem([this](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); });
}

std::string Identity::key_pem() const {
    return pem([this](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::vector<std::uint8_t> Identity::pkcs12() const {
    PKCS12* p12 =
        PKCS12_create("", "identidade", key.get(), certificate.get(), nullptr, 0, 0, 0, 0, 0);
    check(p12 != nullptr, "PKCS #12");
    const openssl::BioPtr bio(BIO_new(BIO_s_mem()));
    const bool written = i2d_PKCS12_bio(bio.get(), p12) == 1;
    PKCS12_free(p12);
    check(written, "PKCS #12");
    const std::string bytes = bio_text(bio.get());
    return {bytes.begin(), bytes.end()};
}

} // namespace chancela::test
