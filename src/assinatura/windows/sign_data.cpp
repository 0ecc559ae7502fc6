#include <algorithm>

#include "assinatura/windows/handles.hpp"
#include "assinatura/windows/serials.hpp"
#include "assinatura/windows/windows.hpp"
#include "comum/base64.hpp"
#include "comum/console.hpp"
#include "comum/openssl.hpp"
#include "comum/text.hpp"
#include "plataforma/kernel32.hpp"
#include "plataforma/user32.hpp"

namespace chancela {
namespace {

using windows::Hash;
using windows::Provider;

// The size of a SHA-256 value, which the provider reads from the decoded digest.
constexpr std::size_t sha256_size = 32;

struct Chosen {
    windows::CertificateContext context;
    std::string serial;
};

// The first certificate whose serial text matches; certificates that do not decode take no part.
std::optional<Chosen> choose(HCERTSTORE store, std::string_view serial) {
    windows::StoreCursor cursor(store);
    while (const PCCERT_CONTEXT context = cursor.next()) {
        const auto text = windows::listed_serial(context);
        if (text && serial_confere(serial, *text)) {
            return Chosen{cursor.take(), *text};
        }
    }
    return std::nullopt;
}

// Brings the foreground window to the top and back, so that the provider's PIN window shows
// above it; without one, the desktop window stands for it.
HWND raise_foreground_window() {
    const HWND window = GetForegroundWindow();
    if (window == nullptr) {
        return GetDesktopWindow();
    }
    SetForegroundWindow(window);
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    return window;
}

void bring_to_top(HWND window) {
    SetForegroundWindow(window);
    BringWindowToTop(window);
}

// The key-provider property in a zero-filled block of the size the store reports.
std::expected<std::vector<BYTE>, std::string> key_prov_info(PCCERT_CONTEXT context) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
        return std::unexpected(
            format("Erro ao obter tamanho da propriedade: {}", texto_erro_windows()));
    }
    std::vector<BYTE> block(std::max<std::size_t>(size, sizeof(CRYPT_KEY_PROV_INFO)));
    if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, block.data(),
                                           &size)) {
        return std::unexpected(format("Erro ao obter propriedade: {}", texto_erro_windows()));
    }
    return block;
}

Provider acquire(LPCWSTR container, LPCWSTR provider, DWORD type) {
    HCRYPTPROV prov = 0;
    return CryptAcquireContextW(&prov, container, provider, type, 0) ? Provider(prov) : Provider();
}

// A SHA-256 hash object; when the key's provider makes none, the container is opened again
// through the default provider of type PROV_RSA_AES.
Hash create_hash(Provider& provider, const CRYPT_KEY_PROV_INFO& info) {
    HCRYPTHASH hash = 0;
    if (CryptCreateHash(provider.get(), CALG_SHA_256, 0, 0, &hash)) {
        return Hash(hash);
    }
    provider.reset();
    provider = acquire(info.pwszContainerName, nullptr, PROV_RSA_AES);
    if (provider && CryptCreateHash(provider.get(), CALG_SHA_256, 0, 0, &hash)) {
        return Hash(hash);
    }
    return Hash();
}

std::expected<std::vector<BYTE>, std::string> sign(const Hash& hash, DWORD key_spec) {
    DWORD size = 0;
    if (!CryptSignHashW(hash.get(), key_spec, nullptr, 0, nullptr, &size)) {
        return std::unexpected("Falha ao obter tamanho da assinatura");
    }
    std::vector<BYTE> signature(size);
    DWORD written = size;
    if (!CryptSignHashW(hash.get(), key_spec, nullptr, 0, signature.data(), &written)) {
        return std::unexpected("Falha ao assinar os dados");
    }
    signature.resize(std::min(size, written));
    std::ranges::reverse(signature);
    return signature;
}

} // namespace

StoreSignature assinar_dados_com_serial_windows(std::string_view serial, std::string_view frase) {
    console::err("Usando Windows Certificate Store...");
    const auto digest = base64::decode(frase);
    if (!digest) {
        return std::unexpected(format("Erro ao decodificar Base64: {}", digest.error()));
    }
    // The provider takes exactly one SHA-256 value: it would read past a shorter one, and sign
    // only the first 32 bytes of a longer one.
    if (digest->size() < sha256_size) {
        return std::unexpected(
            format("Hash SHA-256 incompleto: são necessários 32 bytes, foram recebidos {}",
                   digest->size()));
    }
    if (digest->size() > sha256_size) {
        return std::unexpected(format(
            "Hash SHA-256 longo demais: são necessários exatamente 32 bytes, foram recebidos {}",
            digest->size()));
    }
    console::err("Abrindo certificate store...");
    const windows::Store store(CertOpenSystemStoreW(0, L"MY"));
    if (!store) {
        return std::unexpected(
            format("Falha ao abrir o certificate store: {}", texto_erro_windows()));
    }
    const auto chosen = choose(store.get(), serial);
    if (!chosen) {
        return std::unexpected(format("Certificado com serial {} não encontrado", serial));
    }
    console::err(format("Certificado encontrado com serial: {}", chosen->serial));
    const PCCERT_CONTEXT context = chosen->context.get();
    CertificadoBruto certificate = extrair_certificado(
        std::span<const std::uint8_t>(context->pbCertEncoded, context->cbCertEncoded));

    console::err("Obtendo chave privada do certificado...");
    const HWND window = raise_foreground_window();
    const auto block = key_prov_info(context);
    if (!block) {
        return std::unexpected(block.error());
    }
    const auto& info = *reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block->data());
    bring_to_top(window);
    Sleep(100);

    Provider provider = acquire(info.pwszContainerName, info.pwszProvName, info.dwProvType);
    if (!provider) {
        return std::unexpected("Falha ao acessar o provedor criptográfico");
    }
    console::err("Preparando dados para assinatura...");
    const Hash hash = create_hash(provider, info);
    if (!hash) {
        return std::unexpected("Falha ao criar hash object");
    }
    if (!CryptSetHashParam(hash.get(), HP_HASHVAL, digest->data(), 0)) {
        return std::unexpected("Falha ao definir valor do hash");
    }
    console::err("Assinando dados...");
    bring_to_top(window);
    const auto signature = sign(hash, info.dwKeySpec);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    console::err("Assinatura concluída com sucesso!");
    const CertificateNames names = certificate_names(certificate);
    return StoreSigned{base64::encode(*signature), std::move(certificate.base64), names};
}

} // namespace chancela
