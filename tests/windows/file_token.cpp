// The tests' PKCS#11 module holding one identity read from files, for the end-to-end run of
// POST /sign_pdf: one slot (1) whose token holds the certificate named by CHANCELA_TEST_TOKEN_CERT
// (DER) and the RSA key named by CHANCELA_TEST_TOKEN_KEY (PEM), both with CKA_ID 01, behind the
// PIN "1234". C_Sign with that key makes the PKCS #1 v1.5 signature of the bytes it is given
// (CKM_RSA_PKCS: the caller passes the DigestInfo).

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "comum/openssl.hpp"
#include "fake_pkcs11.hpp"

namespace {

namespace fake = chancela::fake_pkcs11;

std::optional<std::vector<CK_BYTE>> read_file(const char* variable) {
    const char* path = std::getenv(variable);
    if (path == nullptr) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::vector<CK_BYTE>(std::istreambuf_iterator<char>(in), {});
}

// The signature of `data` with the PEM key, or nothing when any step fails.
std::vector<CK_BYTE> sign(const std::vector<CK_BYTE>& key_pem, std::span<const CK_BYTE> data) {
    const chancela::openssl::BioPtr pem(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    const chancela::openssl::PkeyPtr key(
        PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr));
    if (key == nullptr) {
        return {};
    }
    const chancela::openssl::PkeyCtxPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
    std::size_t length = 0;
    if (context == nullptr || EVP_PKEY_sign_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(context.get(), nullptr, &length, data.data(), data.size()) <= 0) {
        return {};
    }
    std::vector<CK_BYTE> signature(length);
    if (EVP_PKEY_sign(context.get(), signature.data(), &length, data.data(), data.size()) <= 0) {
        return {};
    }
    signature.resize(length);
    return signature;
}

// Scripts the module when the library is loaded: only the files are read here; the key is
// parsed when a signature is asked for.
const bool identity_loaded = [] {
    auto certificate = read_file("CHANCELA_TEST_TOKEN_CERT");
    auto key = read_file("CHANCELA_TEST_TOKEN_KEY");
    if (!certificate || !key) {
        return false;
    }
    fake::Script& script = fake::script();
    const std::vector<CK_BYTE> id{0x01};
    script.objects[1] = {
        fake::Object{CKO_CERTIFICATE, {{CKA_VALUE, std::move(*certificate)}, {CKA_ID, id}}, {}},
        fake::Object{CKO_PRIVATE_KEY, {{CKA_ID, id}}, {}},
    };
    script.signer = [key_pem = std::move(*key)](CK_OBJECT_HANDLE handle,
                                                std::span<const CK_BYTE> data) {
        return handle == fake::handle_of(1, 1) ? sign(key_pem, data) : std::vector<CK_BYTE>{};
    };
    return true;
}();

} // namespace
