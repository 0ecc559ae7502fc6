/*
 * Turns the query of a request target into the options of a PDF signature. The query is cut out of
 * the target, split into pairs and decoded, and each known value goes into the slot of its name;
 * only then are the values checked, serial first and the rectangle last. Faults of escaping,
 * repetition or UTF-8 are therefore reported before a missing serial or a refused value, and the
 * first fault met ends the reading with its text. Profile and seal are judged by the checks shared
 * with the JSON body.
 */
#include "http/pdf_query.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "comum/text.hpp"
#include "comum/utf8.hpp"
#include "http/request_options.hpp"

namespace chancela::http {
namespace {

// The parameters read, in the order their values are checked. Any other is ignored ("lote" is
// kept for a later form of the route).
constexpr std::array<std::string_view, 4> parameter_names = {"serial", "perfil", "pagina",
                                                             "retangulo"};

// The name can be a raw key of the caller's, so shown_key bounds it before it enters the error
// text.
std::string parameter_refused(std::string_view name, std::string_view why) {
    return chancela::format("Parâmetro \"{}\" inválido: {}", shown_key(name), why);
}

// A key or value as the form writes it: "%XX" escapes and '+' for a space. Nothing when a '%'
// is not followed by two hexadecimal digits.
std::optional<std::string> form_decoded(std::string_view raw) {
    const auto escaped = boost::urls::make_pct_string_view(raw);
    if (!escaped) {
        return std::nullopt;
    }
    boost::urls::encoding_opts options;
    // Without this a '+' would stay a plus sign; a caller who means one writes "%2B".
    options.space_as_plus = true;
    return escaped->decode(options);
}

bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const utf8::Character character = utf8::decode(text, at);
        if (!character.valid) {
            return false;
        }
        at += character.length;
    }
    return true;
}

// from_chars skips no blanks and stops at the first character that does not fit, so the end must
// be reached too: "12a" stops after "12" and gives nothing, as do an empty text and a number out
// of range.
template <typename Number> std::optional<Number> whole_text_as(std::string_view text) {
    Number number{};
    const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc{} || stop != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

// The numbers of a list separated by commas ("10,20,30.5,-40"); nothing when a piece is no
// number (a blank, an empty piece, one out of a double's range).
std::optional<std::vector<double>> numbers_in(std::string_view text) {
    std::vector<double> numbers;
    while (true) {
        const std::size_t comma = text.find(',');
        // At the last piece `comma` is npos and substr takes all that is left. "10," leaves an
        // empty last piece, which is refused.
        const auto number = whole_text_as<double>(text.substr(0, comma));
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
        if (comma == std::string_view::npos) {
            return numbers;
        }
        text.remove_prefix(comma + 1);
    }
}

// The values of the parameters read, decoded; a fault of escaping, of UTF-8 or a repetition
// refuses the query.
std::expected<std::array<std::optional<std::string>, 4>, std::string>
read_values(std::string_view query) {
    std::array<std::optional<std::string>, 4> values;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The pair leaves the query before it is read, so the `continue` below still advances:
        // "a=1&b=2" has its '&' at 3 and loses four characters.
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);

        // Only the first '=' separates: "serial=a=b" has the value "a=b". A name without '='
        // counts as given with an empty value.
        const std::size_t equals = pair.find('=');
        const std::string_view raw_key = pair.substr(0, equals);
        const std::string_view raw_value =
            equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
        // Both halves are decoded before the name is looked up, so "p%61gina" is found as "pagina"
        // and a bad escape in an ignored parameter still refuses the query.
        const auto key = form_decoded(raw_key);
        const std::string_view malformed = "um \"%\" não é seguido de dois algarismos hexadecimais";
        if (!key) {
            return std::unexpected(parameter_refused(raw_key, malformed));
        }
        auto value = form_decoded(raw_value);
        if (!value) {
            return std::unexpected(parameter_refused(*key, malformed));
        }
        const auto* known = std::ranges::find(parameter_names, *key);
        if (known == parameter_names.end()) {
            continue;
        }
        // The position in parameter_names is the slot's index, so both arrays must keep the same
        // size.
        auto& slot = values.at(static_cast<std::size_t>(known - parameter_names.begin()));
        // An empty first value fills the slot as well, so "serial=&serial=x" is a repetition.
        if (slot) {
            return std::unexpected(
                chancela::format("Parâmetro \"{}\" repetido: cada um vale uma só vez", *key));
        }
        if (!is_utf8(*value)) {
            return std::unexpected(parameter_refused(*key, "o valor não é texto UTF-8"));
        }
        slot = std::move(value);
    }
    return values;
}

} // namespace

std::expected<PdfFileOptions, std::string> read_pdf_query(std::string_view target) {
    std::string_view query;
    if (const std::size_t mark = target.find('?'); mark != std::string_view::npos) {
        query = target.substr(mark + 1);
        query = query.substr(0, query.find('#'));
    }
    auto values = read_values(query);
    if (!values) {
        return std::unexpected(std::move(values.error()));
    }
    // These names bind by position and must follow the order of parameter_names.
    auto& [serial_value, profile_value, page_value, rectangle_value] = *values;
    constexpr RequestForm form = RequestForm::query;

    PdfFileOptions options;
    if (!serial_value) {
        return std::unexpected("Falta o parâmetro \"serial\" na consulta");
    }
    if (serial_value->empty()) {
        return std::unexpected(parameter_refused("serial", "o valor está vazio"));
    }
    options.serial = std::move(*serial_value);

    if (profile_value) {
        const auto profile = profile_named(*profile_value);
        if (!profile) {
            return std::unexpected(profile.error());
        }
        options.perfil = *profile;
    }

    if (!page_value) {
        if (rectangle_value) {
            return std::unexpected(seal_refused(seal_page_missing, form));
        }
        return options;
    }
    // Text that is no whole number, such as "1.5", arrives as nothing and gets the same refusal as
    // 0.
    const auto page = seal_page(whole_text_as<std::int64_t>(*page_value), form);
    if (!page) {
        return std::unexpected(page.error());
    }
    SealPlacement placement{*page, std::nullopt};
    if (rectangle_value) {
        const auto numbers = numbers_in(*rectangle_value);
        const auto corners = seal_rectangle(
            numbers ? std::optional<std::span<const double>>(*numbers) : std::nullopt, form);
        if (!corners) {
            return std::unexpected(corners.error());
        }
        placement.rectangle = *corners;
    }
    options.aparencia = placement;
    return options;
}

} // namespace chancela::http
