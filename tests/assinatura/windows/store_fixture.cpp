#include "store_fixture.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/rsa.h>

#include "comum/base64.hpp"
#include "support/standin_controls.hpp"

namespace chancela::test {

void StoreFolder::add_file(const std::string& file_name, const std::string& bytes) const {
    std::filesystem::create_directories(my());
    std::ofstream(my() / file_name, std::ios::binary) << bytes;
}

void StoreFolder::add_pkcs12(const std::string& name, const Identity& identity) const {
    const auto bytes = identity.pkcs12();
    add_file(name + ".p12", std::string(bytes.begin(), bytes.end()));
}

void StoreFolder::add_pem(const std::string& name, const Identity& identity, bool with_key) const {
    add_file(name + ".crt", identity.certificate_pem());
    if (with_key) {
        add_file(name + ".key", identity.key_pem());
    }
}

void StoreTest::SetUp() {
    ::setenv("CHANCELA_STORE_DIR", store_.base().c_str(), 1);
    standin::reset();
}

void StoreTest::TearDown() {
    const auto live = standin::live_handles();
    EXPECT_EQ(live.total(), 0u) << "stores " << live.stores << ", certificates "
                                << live.certificates << ", providers " << live.providers
                                << ", hashes " << live.hashes;
    standin::reset();
    ::unsetenv("CHANCELA_STORE_DIR");
}

bool verifies(EVP_PKEY* key, const EVP_MD* md, const std::vector<std::uint8_t>& digest,
              const std::vector<std::uint8_t>& signature) {
    const openssl::PkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(context.get(), md) == 1 &&
           EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(),
                           digest.size()) == 1;
}

std::vector<std::uint8_t> digest_of(const EVP_MD* md, std::string_view data) {
    std::vector<std::uint8_t> digest(static_cast<std::size_t>(EVP_MD_get_size(md)));
    EVP_Digest(data.data(), data.size(), digest.data(), nullptr, md, nullptr);
    return digest;
}

std::vector<std::uint8_t> reversed(std::vector<std::uint8_t> bytes) {
    std::ranges::reverse(bytes);
    return bytes;
}

std::vector<std::uint8_t> decoded(const std::string& base64_text) {
    return base64::decode(base64_text).value_or(std::vector<std::uint8_t>{});
}

std::vector<std::string> challenge_lines(const std::string& serial, const std::string& frase,
                                         const std::vector<std::string>& store_serials,
                                         const std::string& assinatura) {
    std::vector<std::string> lines = {"Abrindo Windows Certificate Store...",
                                      "Serial recebido: " + serial, "Frase recebida : " + frase};
    for (const std::string& store_serial : store_serials) {
        lines.push_back("Certificado encontrado com serial: " + store_serial);
    }
    lines.insert(lines.end(),
                 {"Serial corresponde! Obtendo chave privada...",
                  "Chave privada obtida, criando hash...", "Assinando com chave privada<<<<",
                  "Obtendo tamanho da assinatura...", "AGora vai", "Assinado...",
                  "Desafio: " + frase, "Assinatura (base64): " + assinatura});
    return lines;
}

} // namespace chancela::test
