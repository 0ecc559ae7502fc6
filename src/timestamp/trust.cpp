#include "timestamp/trust.hpp"

#include "comum/openssl.hpp"
#include "comum/text.hpp"
#include "plataforma/sistema/trust.hpp"
#include "timestamp/messages.hpp"

namespace chancela::timestamp {

std::expected<void, std::string> trust_system_roots(SSL_CTX* tls) {
    const openssl::DiscardErrors discard_errors;
    const auto roots = sistema::system_roots();
    if (!roots) {
        return messages::failure(
            messages::no_tls,
            format("o repositório ROOT do sistema não abriu ({})", hex_code(roots.error())));
    }
    if (roots->default_locations && SSL_CTX_set_default_verify_paths(tls) != 1) {
        return messages::failure(messages::no_tls,
                                 "os certificados confiáveis do sistema não foram lidos");
    }
    X509_STORE* trusted = SSL_CTX_get_cert_store(tls);
    for (const std::vector<std::uint8_t>& certificate : roots->certificates) {
        // A certificate OpenSSL cannot read, or one already there, is left out.
        const openssl::X509Ptr root =
            openssl::decode_certificate(certificate.data(), certificate.size());
        if (root) {
            (void)X509_STORE_add_cert(trusted, root.get());
        }
    }
    return {};
}

} // namespace chancela::timestamp
