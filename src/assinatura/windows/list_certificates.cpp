#include "assinatura/windows/handles.hpp"
#include "assinatura/windows/windows.hpp"
#include "comum/text.hpp"

namespace chancela {

CertificateList listar_certificados_windows() {
    windows::Store store(CertOpenSystemStoreA(0, "MY"));
    if (!store) {
        return std::unexpected(format("Erro ao abrir certificate store: {}", texto_erro_windows()));
    }
    std::vector<CertificadoBruto> entries;
    windows::StoreCursor cursor(store.get());
    while (const PCCERT_CONTEXT context = cursor.next()) {
        entries.push_back(extrair_certificado({context->pbCertEncoded, context->cbCertEncoded}));
    }
    store.reset();
    if (entries.empty()) {
        return std::unexpected("Nenhum certificado encontrado no Windows Certificate Store");
    }
    return entries;
}

} // namespace chancela
