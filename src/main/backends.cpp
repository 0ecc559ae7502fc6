#include "main/backends.hpp"

#include <filesystem>
#include <memory>
#include <vector>

#include "assinatura/pdf/token_backend.hpp"
#include "assinatura/token/discovery.hpp"
#include "assinatura/token/pin_token.hpp"
#include "comum/expected.hpp"
#include "settings/settings.hpp"

#include "assinatura/windows/windows.hpp"

namespace chancela {

http::Backends real_backends() {
    // The PIN setting is read now, so that CHANCELA_PIN_TOKEN leaves the environment at start.
    (void)token::copy_pin_token();
    http::Backends backends;
    backends.listar_certificados = listar_certificados_windows;
    backends.assinar_frase = assinar_frase_com_serial_windows;
    backends.assinar_dados = assinar_dados_com_serial_windows;
    const auto modules = token::service_pkcs11_modules();
    auto token_pdf = std::make_shared<TokenPdfBackend>(
        std::vector<std::filesystem::path>(modules.begin(), modules.end()));
    backends.assinar_pdf = [token_pdf](http::PdfRequest request) -> http::Backends::Pdf {
        auto [result, evidence] = (*token_pdf)(request.serial, std::move(request.pdf_base64));
        return {transform(std::move(result),
                          [](std::string pdf) { return http::SignedPdf{std::move(pdf)}; }),
                std::move(evidence)};
    };
    return backends;
}

ServiceOptions real_options() {
    ServiceOptions options;
    options.origins = settings::user_origins();
    const auto modules = token::service_pkcs11_modules();
    options.modules.assign(modules.begin(), modules.end());
    return options;
}

} // namespace chancela
