#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace chancela::token {

// The built-in PKCS#11 modules, in order: on Windows the five vendor paths;
// elsewhere the same vendors' usual Linux modules, then OpenSC, then SoftHSM.
std::span<const std::filesystem::path> platform_pkcs11_modules();

// `configured` (the "modulos_pkcs11" setting, settings::Settings::modules), then
// platform_pkcs11_modules(): the user's own modules are probed first.
std::vector<std::filesystem::path>
configured_then_platform_modules(std::span<const std::filesystem::path> configured);

// The service's list: configured_then_platform_modules() of the per-user config.json's modules
// (settings::user_modules), made once per process.
std::span<const std::filesystem::path> service_pkcs11_modules();

// Prints "Detectando biblioteca PKCS#11..." to standard error and returns the first path of
// `modules` that exists, loads, initialises and reports at least one slot with a token; the
// probe is finalised and unloaded before "Biblioteca encontrada: {}" is printed. When none
// passes: "Nenhuma biblioteca PKCS#11 válida encontrada.".
std::expected<std::filesystem::path, std::string>
detectar_biblioteca_pkcs11(std::span<const std::filesystem::path> modules);

} // namespace chancela::token
