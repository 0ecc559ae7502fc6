#include "main/command_line.hpp"

#include <string>

#include "comum/console.hpp"

namespace chancela {

namespace {

constexpr std::string_view usage =
    "Usage: chancela [--help | --version]\n"
    "\n"
    "Local signing service of the logged-on user: web pages call it on http://127.0.0.1:60320\n"
    "to list the user's certificates and sign challenges, SHA-256 digests and PDF files.\n"
    "Without arguments it starts and serves until the session ends or it is stopped.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
#ifdef _WIN32
    "Settings: %APPDATA%\\chancela\\config.json, a JSON object with\n"
    "  pin_token or pin_token_dpapi        the token's PIN (plain, or protected with DPAPI)\n"
#else
    "Settings: ${XDG_CONFIG_HOME:-~/.config}/chancela/config.json (mode 600), a JSON object with\n"
    "  pin_token                           the token's PIN\n"
#endif
    "  modulos_pkcs11                      PKCS#11 modules to probe before the built-in ones\n"
    "  origens_permitidas                  the only web origins allowed to call\n"
    "  servidor_de_carimbo_de_tempo        the time-stamp authority of PAdES-B-T and AD-RT\n"
    "\n"
#ifdef _WIN32
    "Activity record and log: %LOCALAPPDATA%\\chancela\\atividade.jsonl and chancela.log\n"
#else
    "Activity record and log: ${XDG_STATE_HOME:-~/.local/state}/chancela/atividade.jsonl and\n"
    "chancela.log\n"
#endif
    "\n"
    "Environment:\n"
#ifndef _WIN32
    "  CHANCELA_STORE_DIR   the folder that stands in for the Windows certificate store\n"
#endif
    "  CHANCELA_PIN_TOKEN   the token's PIN, before config.json; read at start, then removed";

} // namespace

std::string_view version() {
    return CHANCELA_VERSION;
}

std::optional<int> handle_command_line(std::span<const char* const> arguments) {
    if (arguments.empty()) {
        return std::nullopt;
    }
    const std::string_view first = arguments.front();
    if (arguments.size() == 1 && first == "--help") {
        console::out(usage);
        return 0;
    }
    if (arguments.size() == 1 && first == "--version") {
        console::out(std::string("chancela ").append(version()));
        return 0;
    }
    // The first argument that is not understood, by name.
    const std::string_view wrong =
        arguments.size() > 1 && (first == "--help" || first == "--version")
            ? std::string_view(arguments[1])
            : first;
    console::err(std::string("chancela: unknown argument '").append(wrong).append("'"));
    console::err(usage);
    return 2;
}

} // namespace chancela
