#include "settings/origin.hpp"

#include <algorithm>
#include <charconv>

#include "comum/text.hpp"

namespace chancela::origin {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Dot-separated labels of letters, digits, '-' and '_', none empty (so no final dot either).
bool is_name(std::string_view host) {
    std::size_t label = 0;
    for (const char c : host) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
        } else if (is_alnum(c) || c == '-' || c == '_') {
            ++label;
        } else {
            return false;
        }
    }
    return label != 0;
}

bool is_ipv6_literal(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') {
        return false;
    }
    const std::string_view inside = host.substr(1, host.size() - 2);
    return inside.find(':') != std::string_view::npos && std::ranges::all_of(inside, [](char c) {
               return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' ||
                      c == '.';
           });
}

// What is wrong with `text` as an origin; nothing when it reads as one.
std::expected<Origin, std::string_view> parse(std::string_view text, bool wildcard) {
    Origin origin;
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos) {
        return std::unexpected("falta o esquema (http:// ou https://)");
    }
    origin.scheme = lowered(text.substr(0, separator));
    if (origin.scheme == "http") {
        origin.port = 80;
    } else if (origin.scheme == "https") {
        origin.port = 443;
    } else {
        return std::unexpected("o esquema deve ser http ou https");
    }
    std::string_view rest = text.substr(separator + 3);
    if (rest.find_first_of("/?#@\\") != std::string_view::npos) {
        return std::unexpected("uma origem não tem usuário, caminho (nem \"/\" no fim), consulta "
                               "ou fragmento");
    }
    // The port follows the last ':' outside an IPv6 address's brackets.
    const std::size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
        const std::string_view digits = rest.substr(colon + 1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
            value == 0 || value > 65535) {
            return std::unexpected("a porta deve ser um número de 1 a 65535");
        }
        origin.port = static_cast<std::uint16_t>(value);
        rest = rest.substr(0, colon);
    }
    if (wildcard && rest.starts_with("*.")) {
        origin.subdomains = true;
        rest.remove_prefix(2);
    }
    if (!is_name(rest) && (origin.subdomains || !is_ipv6_literal(rest))) {
        return std::unexpected("o nome do servidor é inválido");
    }
    origin.host = lowered(rest);
    return origin;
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
