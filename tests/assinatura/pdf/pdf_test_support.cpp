#include "pdf_test_support.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "comum/base64.hpp"

namespace chancela::test {

std::filesystem::path corpus(std::string_view name) {
    return std::filesystem::path(CHANCELA_PDF_CORPUS) / name;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string base64_of_file(const std::filesystem::path& path) {
    return base64::encode(read_file(path));
}

std::string file_of(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        const std::string digits = std::to_string(offset);
        out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\n";
    return out + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

pdf::DigestSigner SoftwareSigner::signer() const {
    return [this](std::span<const std::uint8_t, 32> digest)
               -> std::expected<std::vector<std::uint8_t>, std::string> {
        const openssl::PkeyCtxPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
        std::size_t size = 0;
        if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1 ||
            EVP_PKEY_sign(context.get(), nullptr, &size, digest.data(), digest.size()) != 1) {
            return std::unexpected("software signer failed");
        }
        std::vector<std::uint8_t> signature(size);
        if (EVP_PKEY_sign(context.get(), signature.data(), &size, digest.data(), digest.size()) !=
            1) {
            return std::unexpected("software signer failed");
        }
        signature.resize(size);
        return signature;
    };
}

const SoftwareSigner& corpus_signer() {
    static const SoftwareSigner signer = [] {
        SoftwareSigner s;
        s.certificate_pem = corpus("signer.pem");
        const auto key_pem = read_file(corpus("signer.key"));
        const auto cert_pem = read_file(s.certificate_pem);
        openssl::BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
        s.key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
        openssl::BioPtr cert_bio(
            BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
        openssl::X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
        if (!s.key || !cert) {
            throw std::runtime_error("the corpus signer does not load");
        }
        unsigned char* der = nullptr;
        const int size = i2d_X509(cert.get(), &der);
        openssl::Owned<unsigned char> owner(der);
        s.certificate.assign(der, der + size);
        return s;
    }();
    return signer;
}

Verdict verify_signed_pdf(const std::filesystem::path& pdf,
                          const std::filesystem::path& certificate,
                          const std::vector<std::string>& options) {
    std::string command = std::string("'") + CHANCELA_VERIFY_SIGNED_PDF + "'";
    for (const std::string& option : options) {
        command += " '" + option + "'";
    }
    command += " '" + pdf.string() + "' '" + certificate.string() + "' 2>&1";
    Verdict verdict;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return verdict;
    }
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        verdict.line += buffer;
    }
    const int status = ::pclose(pipe);
    verdict.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return verdict;
}

} // namespace chancela::test
