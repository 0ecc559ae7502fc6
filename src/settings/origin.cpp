#include "settings/origin.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "comum/text.hpp"

namespace chancela::origin {
namespace {

constexpr std::string_view no_scheme = "falta o esquema (http:// ou https://)";
constexpr std::string_view other_scheme = "o esquema deve ser http ou https";
constexpr std::string_view not_bare =
    "uma origem não tem usuário, caminho (nem \"/\" no fim), consulta ou fragmento";
constexpr std::string_view bad_port = "a porta deve ser um número de 1 a 65535";
constexpr std::string_view bad_host = "o nome do servidor é inválido";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c);
}

// Dot-separated labels of letters, digits, '-' and '_', none empty (so no final dot either), the
// last one not all digits: such a host is an IPv4 address or none at all.
bool is_name(std::string_view host) {
    std::size_t label = 0;
    bool digits_only = true;
    for (const char c : host) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            digits_only = true;
        } else if (is_alnum(c) || c == '-' || c == '_') {
            ++label;
            digits_only = digits_only && is_digit(c);
        } else {
            return false;
        }
    }
    return label != 0 && !digits_only;
}

// A port's digits as a number from 1 to 65535 (leading zeros allowed).
std::optional<std::uint16_t> port_number(std::string_view digits) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0 ||
        value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// A host name of `origin`, "*." in front of it taking in its subdomains where `wildcard` allows.
std::expected<Origin, std::string_view> with_name(Origin origin, std::string_view host,
                                                  bool wildcard) {
    if (wildcard && host.starts_with("*.")) {
        origin.subdomains = true;
        host.remove_prefix(2);
    }
    if (!is_name(host)) {
        return std::unexpected(bad_host);
    }
    origin.host = ascii_lower(host);
    return origin;
}

// The text after "http://" of a text that Boost.URL cannot read or misreads, split here: no
// character that only a user, path, query or fragment has; the port after the last ':' that no
// ']' follows (outside an IPv6 address's brackets); a host name before it. Whatever Boost.URL
// refuses in brackets is no IPv6 address, and is no name either.
std::expected<Origin, std::string_view> with_authority(Origin origin, std::string_view authority,
                                                       bool wildcard) {
    if (authority.find_first_of("/?#@\\") != std::string_view::npos) {
        return std::unexpected(not_bare);
    }
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        const auto port = port_number(authority.substr(colon + 1));
        if (!port) {
            return std::unexpected(bad_port);
        }
        origin.port = *port;
        authority = authority.substr(0, colon);
    }
    return with_name(std::move(origin), authority, wildcard);
}

// What is wrong with `text` as an origin; nothing when it reads as one.
std::expected<Origin, std::string_view> parse(std::string_view text, bool wildcard) {
    Origin origin;
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos) {
        return std::unexpected(no_scheme);
    }
    origin.scheme = ascii_lower(text.substr(0, separator));
    if (origin.scheme == "http") {
        origin.port = 80;
    } else if (origin.scheme == "https") {
        origin.port = 443;
    } else {
        return std::unexpected(other_scheme);
    }

    // Boost.URL 1.81 reads past an authority into a path that does not start with '/', which no
    // URI has: it takes the IPv4 address at the start of a name such as "10.0.0.1.nip.io" for
    // the host and ".nip.io" for a path (a later Boost reads the whole name), and "+80" in
    // "a.example:+80" for a path after an empty port.
    const auto url = boost::urls::parse_uri(text);
    if (!url || !url->has_authority() ||
        (!url->encoded_path().empty() && !url->encoded_path().starts_with('/'))) {
        return with_authority(std::move(origin), text.substr(separator + 3), wildcard);
    }
    if (url->has_userinfo() || !url->encoded_path().empty() || url->has_query() ||
        url->has_fragment()) {
        return std::unexpected(not_bare);
    }
    if (url->has_port()) {
        const auto port = port_number(url->port());
        if (!port) {
            return std::unexpected(bad_port);
        }
        origin.port = *port;
    }

    switch (url->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6: // with its brackets
        origin.host = ascii_lower(url->encoded_host());
        return origin;
    case boost::urls::host_type::name:
        return with_name(std::move(origin), url->encoded_host(), wildcard);
    case boost::urls::host_type::none:
    case boost::urls::host_type::ipvfuture:
        break;
    }
    return std::unexpected(bad_host);
}

// The text as it can stand in a one-line message: control characters become '?'.
std::string printable(std::string_view text) {
    std::string out(text);
    std::ranges::replace_if(
        out, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return out;
}

} // namespace

std::expected<Origin, std::string> parse_entry(std::string_view text) {
    auto origin = parse(text, true);
    if (!origin) {
        return std::unexpected(
            format("\"{}\" não é uma origem: {}.", printable(text), origin.error()));
    }
    return std::move(*origin);
}

std::optional<Origin> parse_request(std::string_view text) {
    auto origin = parse(text, false);
    if (!origin) {
        return std::nullopt;
    }
    return std::move(*origin);
}

bool admits(const Origin& entry, const Origin& request) {
    if (entry.scheme != request.scheme || entry.port != request.port) {
        return false;
    }
    if (!entry.subdomains) {
        return entry.host == request.host;
    }
    const std::string_view host = request.host;
    return host.size() > entry.host.size() + 1 && host.ends_with(entry.host) &&
           host[host.size() - entry.host.size() - 1] == '.';
}

bool AllowList::admits(std::string_view origin_value) const {
    switch (state) {
    case State::absent:
        return true;
    case State::invalid:
        return false;
    case State::list:
        break;
    }
    const auto request = parse_request(origin_value);
    return request && std::ranges::any_of(entries, [&](const Origin& entry) {
               return origin::admits(entry, *request);
           });
}

} // namespace chancela::origin
