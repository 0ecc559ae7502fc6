#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assinatura/pdf/sign_document.hpp"
#include "comum/openssl.hpp"

// Helpers of the PDF signing tests: the corpus made by make_corpus.py, a software signer, and the
// independent checker of signed files.
namespace chancela::test {

std::filesystem::path corpus(std::string_view name);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
inline std::string text_of(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::string base64_of_file(const std::filesystem::path& path);

// A PDF 1.7 file whose objects 1..n are `objects`, with a classic table; 1 is the catalog.
std::string file_of(const std::vector<std::string>& objects);

// The corpus's signer (signer.key and signer.pem), signing digests with OpenSSL.
struct SoftwareSigner {
    openssl::PkeyPtr key;
    std::vector<std::uint8_t> certificate; // DER
    std::filesystem::path certificate_pem;

    // RSA PKCS #1 v1.5 over the SHA-256 DigestInfo, as a token signs.
    pdf::DigestSigner signer() const;
};
const SoftwareSigner& corpus_signer();

// Our independent checker of signed files: qpdf --check, pdfsig, openssl cms over the ByteRange;
// `options` go before the file (for example {"--profile", "AD-RT", "--tsa-ca", root}).
struct Verdict {
    int status = -1;
    std::string line;
};
Verdict verify_signed_pdf(const std::filesystem::path& pdf,
                          const std::filesystem::path& certificate,
                          const std::vector<std::string>& options = {});

} // namespace chancela::test
