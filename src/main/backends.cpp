#include "main/backends.hpp"

#include "assinatura/pdf/token_backend.hpp"
#include "assinatura/token/pin_token.hpp"

#include "assinatura/windows/windows.hpp"

namespace chancela {

http::Backends real_backends() {
    // The PIN setting is read now, so that CHANCELA_PIN_TOKEN leaves the environment at start.
    (void)token::copiar_pin_token();
    http::Backends backends;
    backends.listar_certificados = listar_certificados_windows;
    backends.assinar_frase = assinar_frase_com_serial_windows;
    backends.assinar_dados = assinar_dados_com_serial_windows;
    backends.assinar_pdf = [](std::string serial, std::string frase) {
        return assinar_pdf_com_serial_token(serial, std::move(frase));
    };
    return backends;
}

} // namespace chancela
