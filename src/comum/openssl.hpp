#pragma once

#include <climits>
#include <cstddef>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

// Owners for the OpenSSL objects the project keeps (header only: the targets that use them link
// libcrypto themselves).
namespace chancela::openssl {

template <auto Free> struct Deleter {
    template <typename T> void operator()(T* p) const noexcept { Free(p); }
};

using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

// Memory that OpenSSL allocated for the caller (BN_bn2hex, ASN1_STRING_to_UTF8, i2d_*).
struct FreeMemory {
    void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
template <typename T> using Owned = std::unique_ptr<T, FreeMemory>;

// Decodes DER bytes as a certificate; null when they do not decode (the error is discarded).
inline X509Ptr decode_certificate(const unsigned char* der, std::size_t size) {
    if (size > static_cast<std::size_t>(LONG_MAX)) {
        return nullptr;
    }
    X509Ptr certificate(d2i_X509(nullptr, &der, static_cast<long>(size)));
    if (!certificate) {
        ERR_clear_error();
    }
    return certificate;
}

} // namespace chancela::openssl
