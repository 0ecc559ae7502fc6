#pragma once

#include <expected>
#include <optional>
#include <string>

#include "comum/digest.hpp"
#include "comum/openssl.hpp"

namespace chancela {

// A posted file decoded from its Base64 text, in the text's own buffer, and a SHA-256 context
// that has read its bytes: the consent window and the activity record take the posted file's
// digest from it and the signing pass carries it on, so that the bytes are decoded and digested
// once.
struct PostedFile {
    std::string bytes;
    openssl::MdCtxPtr digest; // null when OpenSSL could not allocate or digest

    // The SHA-256 of `bytes` (the context goes on unchanged); nothing without a context.
    std::optional<Sha256> sha256() const;
};

// Decodes the posted Base64 text (strict) into the text's own buffer and digests the bytes.
// Error: "Erro ao decodificar PDF Base64: {}" with the decoder's message.
std::expected<PostedFile, std::string> decode_posted_file(std::string base64);

} // namespace chancela
