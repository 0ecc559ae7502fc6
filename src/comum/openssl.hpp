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

#include "comum/owner.hpp"

// Owners for the OpenSSL objects the project keeps (header only: the targets that use them link
// libcrypto themselves).
namespace chancela::openssl {

using X509Ptr = Owner<X509, X509_free>;
using BignumPtr = Owner<BIGNUM, BN_free>;
using BioPtr = Owner<BIO, BIO_free>;
using PkeyPtr = Owner<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = Owner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = Owner<EVP_MD_CTX, EVP_MD_CTX_free>;

// OPENSSL_free is a macro: this is the function it stands for.
inline void free_memory(void* p) {
    OPENSSL_free(p);
}

// Memory that OpenSSL allocated for the caller (BN_bn2hex, ASN1_STRING_to_UTF8, i2d_*).
template <typename T> using Owned = Owner<T, free_memory>;

// OpenSSL records every failure on the calling thread's error queue. A function that turns
// OpenSSL's failures into results of its own holds one of these: the queue is emptied when the
// function returns, on every path, so no stale entry is read by a later caller.
class DiscardErrors {
public:
    DiscardErrors() = default;
    DiscardErrors(const DiscardErrors&) = delete;
    DiscardErrors& operator=(const DiscardErrors&) = delete;
    ~DiscardErrors() { ERR_clear_error(); }
};

// Decodes DER bytes as a certificate; null when they do not decode (the error is discarded).
inline X509Ptr decode_certificate(const unsigned char* der, std::size_t size) {
    const DiscardErrors discard_errors;
    if (size > static_cast<std::size_t>(LONG_MAX)) {
        return nullptr;
    }
    X509Ptr certificate(d2i_X509(nullptr, &der, static_cast<long>(size)));
    return certificate;
}

} // namespace chancela::openssl
