#include "assinatura/token/discovery.hpp"

#include <system_error>
#include <vector>

#include "assinatura/token/module.hpp"
#include "assinatura/token/session.hpp"
#include "comum/console.hpp"
#include "comum/text.hpp"
#include "comum/wide.hpp"
#include "settings/settings.hpp"

namespace chancela::token {

namespace {

std::vector<std::filesystem::path> module_list() {
#ifdef _WIN32
    return {
        LR"(C:\Program Files\Gemalto\Classic Client\idprimepkcs11.dll)",
        LR"(C:\Program Files\SafeNet\Authentication\SAC\Win32\cknfast.dll)",
        LR"(C:\Windows\System32\libeTPkcs11.dll)",
        LR"(C:\Windows\System32\pteidpkcs11.dll)",
        LR"(C:\Windows\System32\aetpkss1.dll)",
    };
#else
    return {
        "/usr/lib/libIDPrimePKCS11.so",
        "/usr/lib/libeToken.so",
        "/usr/lib/libeTPkcs11.so",
        "/usr/local/lib/libpteidpkcs11.so",
        "/usr/lib/libaetpkss.so.3",
        // One path, joined with the multiarch folder.
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
        "/usr/lib/" CHANCELA_LIBRARY_ARCHITECTURE "opensc-pkcs11.so",
        "/usr/lib/softhsm/libsofthsm2.so",
    };
#endif
}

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
    static const std::vector<std::filesystem::path> modules = module_list();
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
