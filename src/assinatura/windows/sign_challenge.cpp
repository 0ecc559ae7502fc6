#include <algorithm>
#include <span>

#include "assinatura/windows/handles.hpp"
#include "assinatura/windows/serials.hpp"
#include "assinatura/windows/windows.hpp"
#include "comum/base64.hpp"
#include "comum/console.hpp"
#include "comum/expected.hpp"
#include "comum/text.hpp"

namespace chancela {
namespace {

using windows::CertificateContext;
using windows::Hash;
using windows::Provider;

struct Chosen {
    CertificateContext context;
    Provider provider;
    DWORD key_spec = 0;
};

std::span<const std::uint8_t> serial_blob(PCCERT_CONTEXT context) {
    if (context->pCertInfo == nullptr) {
        return {};
    }
    const CRYPT_INTEGER_BLOB& blob = context->pCertInfo->SerialNumber;
    return {blob.pbData, blob.cbData};
}

// The first certificate whose store serial text, or the serial text the listing gives for it,
// matches and whose private key can be acquired; a failed acquisition only makes the search go
// on. The store serial text keeps a leading 00 byte that the listing's text leaves out, so the
// listing's own value must match too.
std::optional<Chosen> choose(HCERTSTORE store, std::string_view serial) {
    windows::StoreCursor cursor(store);
    while (const PCCERT_CONTEXT context = cursor.next()) {
        const std::string store_serial = texto_serial_store(serial_blob(context));
        console::err(format("Certificado encontrado com serial: {}", store_serial));
        if (!serial_confere(serial, store_serial)) {
            const auto listed = windows::listed_serial(context);
            if (!listed || !serial_confere(serial, *listed)) {
                continue;
            }
        }
        console::err("Serial corresponde! Obtendo chave privada...");
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
        DWORD key_spec = 0;
        BOOL caller_must_free = FALSE;
        if (CryptAcquireCertificatePrivateKey(context, 0, nullptr, &prov, &key_spec,
                                              &caller_must_free)) {
            return Chosen{cursor.take(), Provider(prov, caller_must_free != FALSE), key_spec};
        }
    }
    return std::nullopt;
}

std::expected<Hash, std::string> create_hash(const Provider& provider) {
    HCRYPTHASH hash = 0;
    if (CryptCreateHash(provider.get(), CALG_SHA_256, 0, 0, &hash)) {
        return Hash(hash);
    }
    console::err("SHA-256 falhou, tentando SHA-1...");
    if (!CryptCreateHash(provider.get(), CALG_SHA1, 0, 0, &hash)) {
        return std::unexpected("Erro ao criar hash: nem SHA-256 nem SHA-1 funcionaram");
    }
    console::err("Hash SHA-1 criado com sucesso!");
    return Hash(hash);
}

// The signature size for the key spec, or for the other one when the provider refuses it;
// the key spec that worked is left in `key_spec`.
std::expected<DWORD, std::string> signature_size(const Hash& hash, DWORD& key_spec) {
    DWORD size = 0;
    if (CryptSignHashA(hash.get(), key_spec, nullptr, 0, nullptr, &size)) {
        return size;
    }
    console::err("Falhou com key_spec original. Tentando fallback A1 (alt_spec)...");
    const DWORD alt_spec = key_spec == AT_SIGNATURE ? AT_KEYEXCHANGE : AT_SIGNATURE;
    if (!CryptSignHashA(hash.get(), alt_spec, nullptr, 0, nullptr, &size)) {
        console::err("Falha definitiva: Certificado não permite assinatura neste provedor.");
        return std::unexpected("Erro ao calcular tamanho da assinatura");
    }
    console::err("Sucesso com alt_spec!");
    key_spec = alt_spec;
    return size;
}

struct Signed {
    std::vector<BYTE> signature;
    std::vector<BYTE> certificate;
};

// Everything that holds a handle; they are all released when it returns.
std::expected<Signed, std::string> sign(std::string_view serial, std::string_view frase) {
    const windows::Store store(CertOpenSystemStoreW(0, L"MY"));
    if (!store) {
        return std::unexpected(format("Erro ao abrir certificate store: {}", texto_erro_windows()));
    }
    auto chosen = choose(store.get(), serial);
    if (!chosen) {
        return std::unexpected(
            "Certificado com esse serial não encontrado no Windows Certificate Store");
    }
    console::err("Chave privada obtida, criando hash...");
    const auto hash = create_hash(chosen->provider);
    if (!hash) {
        return std::unexpected(hash.error());
    }
    console::err("Assinando com chave privada<<<<");
    if (!CryptHashData(hash->get(), reinterpret_cast<const BYTE*>(frase.data()),
                       static_cast<DWORD>(frase.size()), 0)) {
        console::err("Falhou ao popular hash");
        return std::unexpected("Erro ao calcular hash");
    }
    console::err("Obtendo tamanho da assinatura...");
    const auto size = signature_size(*hash, chosen->key_spec);
    if (!size) {
        return std::unexpected(size.error());
    }
    console::err("AGora vai"); // the service's own text, kept as it is (see console.hpp)
    std::vector<BYTE> signature(*size);
    DWORD written = *size;
    if (!CryptSignHashA(hash->get(), chosen->key_spec, nullptr, 0, signature.data(), &written)) {
        return std::unexpected("Erro ao assinar");
    }
    console::err("Assinado...");
    signature.resize(std::min(*size, written));
    const PCCERT_CONTEXT context = chosen->context.get();
    return Signed{std::move(signature),
                  {context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded}};
}

} // namespace

StoreSignature assinar_frase_com_serial_windows(std::string_view serial, std::string_view frase) {
    console::err("Abrindo Windows Certificate Store...");
    console::out("=== INICIO assinar_frase_com_serial_windows ===");
    console::err_with_value("Serial recebido: ", serial);
    console::err_with_value("Frase recebida : ", frase);
    return transform(sign(serial, frase), [&](const Signed& result) {
        std::string signature = base64::encode(result.signature);
        console::err_with_value("Desafio: ", frase);
        console::err(format("Assinatura (base64): {}", signature));
        CertificadoBruto certificate = extrair_certificado(result.certificate);
        const CertificateNames names = certificate_names(certificate);
        return StoreSigned{std::move(signature), std::move(certificate.base64), names};
    });
}

} // namespace chancela
