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
    "  --version  print the version and exit";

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
    console::err(usage);
    return 2;
}

} // namespace chancela
