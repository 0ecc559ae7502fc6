#include "assinatura/token/discovery.hpp"

#include <system_error>
#include <vector>

#include "assinatura/token/module.hpp"
#include "assinatura/token/session.hpp"
#include "comum/console.hpp"
#include "comum/text.hpp"
#include "comum/wide.hpp"
#include "plataforma/sistema/paths.hpp"
#include "settings/settings.hpp"

namespace chancela::token {

namespace {

// A module passes when it loads, initialises and reports a slot with a token. The probe is
// finalised and unloaded on return.
bool probe(const std::filesystem::path& path) {
    auto module = load_module(path);
    if (!module) {
        return false;
    }
    auto slots = slots_with_token(*module);
    return slots && !slots->empty();
}

} // namespace

std::span<const std::filesystem::path> platform_pkcs11_modules() {
    static const std::vector<std::filesystem::path> modules = sistema::vendor_pkcs11_modules();
    return modules;
}

std::vector<std::filesystem::path>
configured_then_platform_modules(std::span<const std::filesystem::path> configured) {
    std::vector<std::filesystem::path> modules(configured.begin(), configured.end());
    const auto platform = platform_pkcs11_modules();
    modules.insert(modules.end(), platform.begin(), platform.end());
    return modules;
}

std::span<const std::filesystem::path> service_pkcs11_modules() {
    static const std::vector<std::filesystem::path> modules =
        configured_then_platform_modules(settings::user_modules());
    return modules;
}

std::expected<std::filesystem::path, std::string>
detectar_biblioteca_pkcs11(std::span<const std::filesystem::path> modules) {
    console::err("Detectando biblioteca PKCS#11...");
    for (const std::filesystem::path& path : modules) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec) || !probe(path)) {
            continue;
        }
        console::err(format("Biblioteca encontrada: {}", wide::path_text(path)));
        return path;
    }
    return std::unexpected("Nenhuma biblioteca PKCS#11 válida encontrada.");
}

} // namespace chancela::token
