#include "comum/posted_file.hpp"

#include <utility>

#include <openssl/evp.h>

#include "comum/base64.hpp"
#include "comum/text.hpp"

namespace chancela {

std::optional<Sha256> PostedFile::sha256() const {
    const openssl::DiscardErrors discard_errors;
    const openssl::MdCtxPtr copy(EVP_MD_CTX_new());
    Sha256 out{};
    if (!digest || !copy || EVP_MD_CTX_copy_ex(copy.get(), digest.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), out.data(), nullptr) != 1) {
        return std::nullopt;
    }
    return out;
}

std::expected<PostedFile, std::string> decode_posted_file(std::string base64) {
    PostedFile posted{std::move(base64), nullptr};
    if (const auto decoded = base64::decode_in_place(posted.bytes); !decoded) {
        return std::unexpected(format("Erro ao decodificar PDF Base64: {}", decoded.error()));
    }
    const openssl::DiscardErrors discard_errors;
    posted.digest.reset(EVP_MD_CTX_new());
    if (!posted.digest || EVP_DigestInit_ex(posted.digest.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(posted.digest.get(), posted.bytes.data(), posted.bytes.size()) != 1) {
        posted.digest.reset();
    }
    return posted;
}

} // namespace chancela
