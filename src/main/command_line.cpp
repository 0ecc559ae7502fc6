#include "main/command_line.hpp"

#include <string>

#include "comum/console.hpp"
#include "comum/record_file.hpp"
#include "comum/text.hpp"
#include "comum/version.hpp"
#include "consent/sites.hpp"
#include "plataforma/sistema/paths.hpp"

namespace chancela {

namespace {

// The help text; what differs between systems (the places, the stand-in's variables) comes from
// the system layer.
const std::string& usage() {
    static const std::string text =
        std::string("Usage: chancela [--help | --version | --sites | --revoke ORIGIN]\n"
                    "\n"
                    "Local signing service of the logged-on user: web pages call it on "
                    "http://127.0.0.1:60320\n"
                    "to list the user's certificates and sign challenges, SHA-256 digests and PDF "
                    "files.\n"
                    "Without arguments it starts and serves until the session ends or it is "
                    "stopped.\n"
                    "\n"
                    "  --help            print this text and exit\n"
                    "  --version         print the version and exit\n"
                    "  --sites           list the sites the user chose to always allow, and exit\n"
                    "  --revoke ORIGIN   forget that choice for ORIGIN (https://site or "
                    "https://site:port)\n"
                    "\n"
                    "A web page's first request asks the user in a window: allow once, always "
                    "allow the site,\n"
                    "or refuse. The sites always allowed are kept in sites_permitidos.json of the "
                    "state folder\n"
                    "below; deleting the file forgets them all.\n"
                    "\n") +
        std::string(sistema::place_notes().settings) +
        "  modulos_pkcs11                      PKCS#11 modules to probe before the built-in ones\n"
        "  origens_permitidas                  the only web origins allowed to call\n"
        "  servidor_de_carimbo_de_tempo        the time-stamp authority of PAdES-B-T and AD-RT\n"
        "  raizes_carimbo_de_tempo             PEM roots the authority's certificate must chain "
        "to\n"
        "  janela_de_consentimento             false: no window; pages are decided by the list\n"
        "\n" +
        std::string(sistema::place_notes().state) +
        "\n"
        "Environment:\n" +
        std::string(sistema::place_notes().environment) +
        "  CHANCELA_PIN_TOKEN   the token's PIN, before config.json; read at start, then removed";
    return text;
}

// The file of the sites always allowed, or the text of why there is none.
std::expected<consent::RememberedSites, std::string> remembered_sites() {
    const auto folder = state_folder();
    if (!folder) {
        return std::unexpected(std::string("chancela: no state folder (neither ")
                                   .append(sistema::place_notes().state_needs)
                                   .append(" is set)"));
    }
    return consent::RememberedSites(*folder / consent::sites_file_name);
}

int list_sites() {
    const auto sites = remembered_sites();
    const auto listed = sites ? sites->list() : std::unexpected(sites.error());
    if (!listed) {
        console::err(listed.error());
        return 1;
    }
    if (listed->empty()) {
        console::out("No site is always allowed.");
    }
    for (const std::string& site : *listed) {
        console::out(site);
    }
    return 0;
}

int revoke_site(std::string_view text) {
    // Written as the window keeps it: scheme://host:port, the default port made explicit.
    const auto parsed = consent::site_of(text);
    if (!parsed) {
        console::err(
            format("chancela: '{}' is no origin (https://site or https://site:port)", text));
        return 2;
    }
    const std::string& site = *parsed;
    const auto sites = remembered_sites();
    const auto removed = sites ? sites->remove(site) : std::unexpected(sites.error());
    if (!removed) {
        console::err(removed.error());
        return 1;
    }
    if (!*removed) {
        console::err(format("chancela: {} is not among the sites always allowed", site));
        return 1;
    }
    console::out(format("{} is no longer always allowed.", site));
    return 0;
}

} // namespace

std::optional<int> handle_command_line(std::span<const char* const> arguments) {
    if (arguments.empty()) {
        return std::nullopt;
    }
    const std::string_view first = arguments.front();
    if (arguments.size() == 1 && first == "--help") {
        console::out(usage());
        return 0;
    }
    if (arguments.size() == 1 && first == "--version") {
        console::out(std::string("chancela ").append(version()));
        return 0;
    }
    if (arguments.size() == 1 && first == "--sites") {
        return list_sites();
    }
    if (arguments.size() == 2 && first == "--revoke") {
        return revoke_site(arguments[1]);
    }
    if (arguments.size() == 1 && first == "--revoke") {
        console::err("chancela: --revoke needs the origin of a site");
        console::err(usage());
        return 2;
    }
    // The first argument that is not understood, by name.
    const std::size_t taken = first == "--revoke"                                               ? 2
                              : first == "--help" || first == "--version" || first == "--sites" ? 1
                                                                                                : 0;
    console::err(std::string("chancela: unknown argument '").append(arguments[taken]).append("'"));
    console::err(usage());
    return 2;
}

} // namespace chancela
