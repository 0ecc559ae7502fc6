#include "main/backends.hpp"

#include <filesystem>
#include <memory>
#include <vector>

#include "assinatura/pdf/token_backend.hpp"
#include "assinatura/token/discovery.hpp"
#include "assinatura/token/pin_token.hpp"
#include "comum/expected.hpp"
#include "settings/settings.hpp"
#include "timestamp/client.hpp"

#include "assinatura/windows/windows.hpp"

namespace chancela {
namespace {

// The user's time-stamp authority as PDF signing asks it, or the text of why there is none.
std::expected<pdf::TimeStamper, std::string> time_stamp_authority() {
    const auto& server = settings::user_time_stamp_server();
    if (!server) {
        return std::unexpected(server.error());
    }
    if (!server->has_value()) {
        return std::unexpected(std::string(pdf::no_time_stamp_authority));
    }
    // Roots the user named but that cannot be had stop time stamps, rather than let through
    // authorities the user meant to restrict.
    const auto& roots = settings::user_time_stamp_roots();
    if (!roots) {
        return std::unexpected(roots.error());
    }
    return [url = **server, roots = *roots](std::span<const std::uint8_t, 32> imprint) {
        return timestamp::request_token(url, imprint, roots);
    };
}

} // namespace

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
    const auto time_stamp = time_stamp_authority();
    backends.certificate_der_for = [token_pdf](const std::string& serial) {
        return token_pdf->certificate_der_for(serial);
    };
    backends.assinar_pdf = [token_pdf, time_stamp](http::PdfToSign request) -> http::Backends::Pdf {
        const pdf::SigningOptions options{request.perfil, time_stamp, request.aparencia};
        auto [result, evidence] =
            (*token_pdf)(request.serial, std::move(request.document), options);
        return {transform(std::move(result),
                          [](std::string pdf) { return http::SignedPdf{std::move(pdf)}; }),
                std::move(evidence)};
    };
    return backends;
}

ServiceOptions real_options() {
    ServiceOptions options;
    options.origins = settings::user_origins();
    options.consent_window = settings::user_consent_window();
    const auto modules = token::service_pkcs11_modules();
    options.modules.assign(modules.begin(), modules.end());
    return options;
}

} // namespace chancela
