// <wincrypt.h> defines names that OpenSSL's headers use (X509_NAME and others); OpenSSL undoes
// them when its headers come after it, so the Windows headers lead here.
#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include "timestamp/trust.hpp"

#include "comum/openssl.hpp"
#include "timestamp/messages.hpp"

#ifdef _WIN32
#include <cstdint>

#include "comum/owner.hpp"
#include "comum/text.hpp"
#endif

namespace chancela::timestamp {

#ifdef _WIN32

namespace {

void close_store(HCERTSTORE store) {
    (void)CertCloseStore(store, 0);
}

} // namespace

std::expected<void, std::string> trust_system_roots(SSL_CTX* tls) {
    const openssl::DiscardErrors discard_errors;
    const Owner<void, close_store> store(CertOpenSystemStoreW(0, L"ROOT"));
    if (!store) {
        return messages::failure(messages::no_tls,
                                 format("o repositório ROOT do sistema não abriu ({})",
                                        hex_code(static_cast<std::uint32_t>(GetLastError()))));
    }
    X509_STORE* trusted = SSL_CTX_get_cert_store(tls);
    // Each call frees the context it is given and returns the next; the last returns null.
    for (PCCERT_CONTEXT entry = CertEnumCertificatesInStore(store.get(), nullptr); entry != nullptr;
         entry = CertEnumCertificatesInStore(store.get(), entry)) {
        // A certificate OpenSSL cannot read, or one already there, is left out.
        const openssl::X509Ptr root =
            openssl::decode_certificate(entry->pbCertEncoded, entry->cbCertEncoded);
        if (root) {
            (void)X509_STORE_add_cert(trusted, root.get());
        }
    }
    return {};
}

#else

std::expected<void, std::string> trust_system_roots(SSL_CTX* tls) {
    const openssl::DiscardErrors discard_errors;
    if (SSL_CTX_set_default_verify_paths(tls) != 1) {
        return messages::failure(messages::no_tls,
                                 "os certificados confiáveis do sistema não foram lidos");
    }
    return {};
}

#endif

} // namespace chancela::timestamp
