#include "main/backends.hpp"

#include <filesystem>
#include <memory>
#include <vector>

#include "assinatura/pdf/token_backend.hpp"
#include "assinatura/token/discovery.hpp"
#include "assinatura/token/pin_token.hpp"
#include "comum/base64.hpp"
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
    backends.assinar_pdf =
        [token_pdf](
            const std::string& serial, std::string frase,
            std::optional<std::array<std::uint8_t, 32>>& posted_sha256) -> http::Backends::Pdf {
        return transform((*token_pdf)(serial, std::move(frase), &posted_sha256),
                         [](TokenSignedPdf signed_pdf) {
                             http::SignedPdf reply(std::move(signed_pdf.pdf),
                                                   base64::encode(signed_pdf.certificado));
                             reply.pdf_sha256 = signed_pdf.sha256;
                             return reply;
                         });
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
