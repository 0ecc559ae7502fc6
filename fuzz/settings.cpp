// The per-user config.json: the input is the file's content, read through read_settings from a
// file of mode 0600, its PIN through the token layer's read_pin_token. What they make of it is
// compared with what a plain Boost.JSON parse of the same bytes says:
//  - the PIN is the "pin_token" text of a JSON object; a missing setting, a text that is not a
//    JSON object and a "pin_token" that is not a text are each refused with their own fixed
//    Portuguese message;
//  - the modules are the non-empty texts of the "modulos_pkcs11" array, in order, and nothing
//    when there is no such array;
//  - the origins of "origens_permitidas": absent without the key; the list when every entry is a
//    text that bare_origin below takes for scheme://host[:port] and nothing else, each entry read
//    as it says and admitting its own text as a request's Origin; else invalid, with the fixed
//    text for a file that is no object or a value that is no array of texts, or the text naming
//    the first entry that is no origin and one of the five reasons.
// The file is made once per process in memory (memfd_create, mode 0600) and named through
// /proc/self/fd: nothing is left on disk, and rewriting it costs no file system work.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "assinatura/token/pin_token.hpp"
#include "check.hpp"
#include "comum/text.hpp"
#include "settings/settings.hpp"
#include "text.hpp"

namespace {

using chancela::fuzz::printable;

constexpr std::string_view missing_setting =
    "PIN do token não configurado: defina a variável de ambiente CHANCELA_PIN_TOKEN ou "
    "\"pin_token\" no arquivo config.json do usuário.";
constexpr std::string_view invalid_file =
    "Configuração inválida: o arquivo config.json do usuário deve ser um objeto JSON com "
    "\"pin_token\" em texto.";
constexpr std::string_view not_an_object =
    "Configuração inválida: o arquivo config.json do usuário não é um objeto JSON.";
constexpr std::string_view origins_not_texts =
    "Configuração inválida: \"origens_permitidas\" no arquivo config.json do usuário deve ser "
    "uma lista de origens em texto.";
constexpr std::string_view bad_entry =
    "Configuração inválida em \"origens_permitidas\" no arquivo config.json do usuário: ";
constexpr std::array<std::string_view, 5> entry_reasons = {
    "falta o esquema (http:// ou https://)",
    "o esquema deve ser http ou https",
    "uma origem não tem usuário, caminho (nem \"/\" no fim), consulta ou fragmento",
    "a porta deve ser um número de 1 a 65535",
    "o nome do servidor é inválido",
};

struct ConfigFile {
    int fd = -1;
    std::filesystem::path path;
};

const ConfigFile& config_file() {
    static const ConfigFile file = [] {
        const int fd = ::memfd_create("config.json", MFD_CLOEXEC);
        FUZZ_CHECK(fd >= 0, "memfd_create failed: " + std::to_string(errno));
        FUZZ_CHECK(::fchmod(fd, 0600) == 0, "fchmod failed: " + std::to_string(errno));
        return ConfigFile{fd, "/proc/self/fd/" + std::to_string(fd)};
    }();
    return file;
}

void write_config(std::string_view content) {
    const ConfigFile& file = config_file();
    FUZZ_CHECK(::ftruncate(file.fd, 0) == 0, "ftruncate failed: " + std::to_string(errno));
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::pwrite(file.fd, content.data() + written, content.size() - written,
                                   static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        FUZZ_CHECK(n > 0, "pwrite failed: " + std::to_string(errno));
        written += static_cast<std::size_t>(n);
    }
}

using chancela::origin::AllowList;
using chancela::origin::Origin;

bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated labels of ASCII letters, digits, '-' and '_', the last one not all digits.
bool is_host_name(std::string_view host) {
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, dot - start);
        if (label.empty() || !std::ranges::all_of(label, [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
            })) {
            return false;
        }
        if (dot == host.size()) {
            return !is_digits(label);
        }
        start = dot + 1;
    }
}

bool is_address(int family, std::string_view text) {
    const std::string copy(text); // inet_pton reads up to a NUL
    std::array<unsigned char, 16> address{};
    return copy.find('\0') == std::string::npos &&
           ::inet_pton(family, copy.c_str(), address.data()) == 1;
}

// `text` as a list entry when it is scheme://host[:port] and nothing else: http or https in any
// case; a host name (after "*." for its subdomains), a dotted IPv4 address or an IPv6 address
// in brackets, as the C library reads addresses; a port of digits from 1 to 65535.
std::optional<Origin> bare_origin(std::string_view text) {
    Origin origin;
    const std::string lowered = chancela::ascii_lower(text);
    if (lowered.starts_with("http://")) {
        origin = {"http", "", 80, false};
    } else if (lowered.starts_with("https://")) {
        origin = {"https", "", 443, false};
    } else {
        return std::nullopt;
    }
    std::string_view rest = text.substr(origin.scheme.size() + 3);
    std::string_view host;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || !is_address(AF_INET6, rest.substr(1, close - 1))) {
            return std::nullopt;
        }
        host = rest.substr(0, close + 1);
    } else {
        host = rest.substr(0, std::min(rest.find(':'), rest.size()));
        if (host.starts_with("*.")) {
            origin.subdomains = true;
            host.remove_prefix(2);
        }
        if (!is_host_name(host) && (origin.subdomains || !is_address(AF_INET, host))) {
            return std::nullopt;
        }
        if (origin.subdomains) {
            rest.remove_prefix(2);
        }
    }
    rest.remove_prefix(host.size());
    if (!rest.empty()) {
        const std::string_view digits = rest.substr(1);
        if (rest.front() != ':' || !is_digits(digits)) {
            return std::nullopt;
        }
        const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
        const std::string_view value = digits.substr(first);
        if (value.empty() || value.size() > 5 || std::stoul(std::string(value)) > 65535) {
            return std::nullopt;
        }
        origin.port = static_cast<std::uint16_t>(std::stoul(std::string(value)));
    }
    origin.host = chancela::ascii_lower(host);
    return origin;
}

// The reason text for an entry that is no origin: the entry with control bytes as '?', then one
// of the reasons.
bool is_entry_refusal(std::string_view reason, std::string_view entry) {
    std::string shown(entry);
    std::ranges::replace_if(
        shown, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    const std::string head = std::string(bad_entry) + "\"" + shown + "\" não é uma origem: ";
    return reason.starts_with(head) &&
           std::ranges::any_of(entry_reasons, [&](std::string_view why) {
               return reason.substr(head.size()) == std::string(why) + ".";
           });
}

// What the file should give, from a parse of its own.
struct Expected {
    std::optional<std::string> pin;
    std::string error;
    std::vector<std::string> modules;
    AllowList::State origins_state = AllowList::State::absent;
    std::vector<std::pair<std::string, Origin>>
        origins;                // the entries' texts, and what they read as
    std::string origins_reason; // the fixed text, when there is one
    std::string refused_entry;  // the entry named by the reason, when there is one
};

Expected expected_of(std::string_view content) {
    Expected expected;
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(content, ec);
    if (ec || !value.is_object()) {
        expected.error = invalid_file;
        expected.origins_state = AllowList::State::invalid;
        expected.origins_reason = not_an_object;
        return expected;
    }
    const boost::json::object& object = value.get_object();
    if (const boost::json::value* pin = object.if_contains("pin_token"); pin == nullptr) {
        expected.error = missing_setting;
    } else if (!pin->is_string()) {
        expected.error = invalid_file;
    } else {
        expected.pin = std::string(pin->get_string());
    }
    if (const boost::json::value* list = object.if_contains("modulos_pkcs11");
        list != nullptr && list->is_array()) {
        for (const boost::json::value& entry : list->get_array()) {
            if (entry.is_string() && !entry.get_string().empty()) {
                expected.modules.emplace_back(entry.get_string());
            }
        }
    }
    const boost::json::value* origins = object.if_contains("origens_permitidas");
    if (origins == nullptr) {
        return expected;
    }
    expected.origins_state = AllowList::State::invalid;
    if (!origins->is_array()) {
        expected.origins_reason = origins_not_texts;
        return expected;
    }
    for (const boost::json::value& entry : origins->get_array()) {
        if (!entry.is_string()) {
            expected.origins_reason = origins_not_texts;
            return expected;
        }
        const std::string text(entry.get_string());
        const auto origin = bare_origin(text);
        if (!origin) {
            expected.refused_entry = text;
            return expected;
        }
        expected.origins.emplace_back(text, *origin);
    }
    expected.origins_state = AllowList::State::list;
    return expected;
}

std::string state_name(AllowList::State state) {
    switch (state) {
    case AllowList::State::absent:
        return "absent";
    case AllowList::State::list:
        return "list";
    case AllowList::State::invalid:
        return "invalid";
    }
    return "?";
}

void check_origins(const AllowList& allowed, const Expected& expected, const std::string& shown) {
    FUZZ_CHECK(allowed.state == expected.origins_state,
               "origin list " + state_name(allowed.state) + " (\"" + allowed.reason +
                   "\"), expected " + state_name(expected.origins_state) + shown);
    if (allowed.state == AllowList::State::invalid) {
        FUZZ_CHECK(allowed.entries.empty(), "entries kept in an invalid list" + shown);
        if (expected.origins_reason.empty()) {
            FUZZ_CHECK(is_entry_refusal(allowed.reason, expected.refused_entry),
                       "refusal \"" + allowed.reason + "\" for the entry \"" +
                           printable(expected.refused_entry) + "\"" + shown);
        } else {
            FUZZ_CHECK(allowed.reason == expected.origins_reason,
                       "refusal \"" + allowed.reason + "\", expected \"" + expected.origins_reason +
                           "\"" + shown);
        }
        return;
    }
    FUZZ_CHECK(allowed.reason.empty(), "a reason for a valid list" + shown);
    FUZZ_CHECK(allowed.entries.size() == expected.origins.size(),
               std::to_string(allowed.entries.size()) + " origins, expected " +
                   std::to_string(expected.origins.size()) + shown);
    for (std::size_t i = 0; i < allowed.entries.size(); ++i) {
        const Origin& got = allowed.entries[i];
        const auto& [text, want] = expected.origins[i];
        FUZZ_CHECK(got.scheme == want.scheme && got.host == want.host && got.port == want.port &&
                       got.subdomains == want.subdomains,
                   "entry \"" + printable(text) + "\" read as " + got.scheme + "://" +
                       (got.subdomains ? "*." : "") + printable(got.host) + ":" +
                       std::to_string(got.port) + ", expected " + want.scheme + "://" +
                       (want.subdomains ? "*." : "") + printable(want.host) + ":" +
                       std::to_string(want.port) + shown);
        FUZZ_CHECK(want.subdomains || allowed.admits(text),
                   "the entry \"" + printable(text) + "\" does not admit its own origin" + shown);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace settings = chancela::settings;
    namespace token = chancela::token;
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    write_config(content);
    const std::optional<std::filesystem::path> path = config_file().path;
    const Expected expected = expected_of(content);
    const std::string shown = " (file \"" + printable(content, 200) + "\")";

    settings::Settings read = settings::read_settings(path);
    const auto pin = token::read_pin_token(std::nullopt, std::move(read.pin));
    if (expected.pin) {
        FUZZ_CHECK(pin.has_value(), "PIN refused: " + (pin ? "" : pin.error()) + shown);
        FUZZ_CHECK(pin->text() == *expected.pin, "PIN \"" + printable(pin->text()) +
                                                     "\", expected \"" + printable(*expected.pin) +
                                                     "\"" + shown);
    } else {
        FUZZ_CHECK(!pin.has_value(), "a PIN \"" + (pin ? printable(pin->text()) : "") +
                                         "\" from a file without one" + shown);
        FUZZ_CHECK(pin.error() == expected.error,
                   "refusal \"" + pin.error() + "\", expected \"" + expected.error + "\"" + shown);
    }

    // The environment's value wins over whatever the file holds.
    const auto variable =
        token::read_pin_token(std::string_view("1234"), settings::read_settings(path).pin);
    FUZZ_CHECK(variable && variable->text() == "1234", "the variable's PIN was not taken");

    const std::vector<std::filesystem::path>& modules = read.modules;
    FUZZ_CHECK(modules.size() == expected.modules.size(),
               std::to_string(modules.size()) + " modules, expected " +
                   std::to_string(expected.modules.size()) + shown);
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const std::u8string text = modules[i].u8string();
        const std::string_view bytes(reinterpret_cast<const char*>(text.data()), text.size());
        FUZZ_CHECK(bytes == expected.modules[i], "module " + std::to_string(i) + " \"" +
                                                     printable(bytes) + "\", expected \"" +
                                                     printable(expected.modules[i]) + "\"" + shown);
    }
    check_origins(read.origins, expected, shown);
    return 0;
}
