#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace chancela::token {

// The PKCS#11 modules probed by the service, in order: on Windows the five vendor paths;
// elsewhere the same vendors' usual Linux modules, then OpenSC, then SoftHSM.
std::span<const std::filesystem::path> platform_pkcs11_modules();

// Prints "Detectando biblioteca PKCS#11..." to standard error and returns the first path of
// `modules` that exists, loads, initialises and reports at least one slot with a token; the
// probe is finalised and unloaded before "Biblioteca encontrada: {}" is printed. When none
// passes: "Nenhuma biblioteca PKCS#11 válida encontrada.".
std::expected<std::filesystem::path, std::string>
detectar_biblioteca_pkcs11(std::span<const std::filesystem::path> modules);

} // namespace chancela::token
