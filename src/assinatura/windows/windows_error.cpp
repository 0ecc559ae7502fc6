#include "assinatura/windows/windows.hpp"
#include "plataforma/kernel32.hpp"
#include "plataforma/system_message.hpp"

namespace chancela {

std::string texto_erro_windows() {
    return plataforma::system_error_text(plataforma::hresult_of(GetLastError()));
}

} // namespace chancela
