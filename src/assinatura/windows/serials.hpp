#pragma once

#include <optional>
#include <string>

#include "comum/openssl.hpp"
#include "plataforma/cryptoapi.hpp"
#include "utils/certificado.hpp"

namespace chancela::windows {

// The serial text the listing gives for a store certificate (texto_serial of its decoded bytes);
// nothing when the certificate does not decode.
inline std::optional<std::string> listed_serial(PCCERT_CONTEXT context) {
    const auto certificate =
        openssl::decode_certificate(context->pbCertEncoded, context->cbCertEncoded);
    return texto_serial(certificate.get());
}

} // namespace chancela::windows
