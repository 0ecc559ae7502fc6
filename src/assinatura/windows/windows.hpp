#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/certificado.hpp"

// The certificate store back ends: the current user's personal store ("MY") through CryptoAPI.
namespace chancela {

// The last Windows error of the calling thread as a text: the system's message and the
// HRESULT as 0x and eight uppercase hexadecimal digits, or the code alone without a message.
std::string texto_erro_windows();

// One raw entry per certificate of the store, in store order; never an empty list.
CertificateList listar_certificados_windows();

// Signs the challenge's UTF-8 bytes (SHA-256, or SHA-1 when the provider lacks it) with the key
// of the first certificate whose store serial text matches and whose key can be acquired. The
// signature is in the provider's byte order (least significant byte first).
StoreSignature assinar_frase_com_serial_windows(std::string_view serial, std::string_view frase);

// Signs a SHA-256 digest given in Base64 with the key of the first certificate whose serial
// text matches. The signature is big-endian.
StoreSignature assinar_dados_com_serial_windows(std::string_view serial, std::string_view frase);

} // namespace chancela
