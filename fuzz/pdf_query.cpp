// The query string of /sign_pdf's file form: the input is the query (the text after '?'), read by
// read_pdf_query and checked against Boost.URL's own reading of the query where it takes it.
//  - every refusal is one of the reader's texts, UTF-8 on one line;
//  - options read have a non-empty UTF-8 serial, a page other than 0 and four finite corners;
//  - where the whole query is well-formed for Boost.URL (parse_query), a reading is what its
//    params_view finds (each read key once, '+' as a space), and a query whose read keys stand
//    once, with UTF-8 values and a non-empty serial, is refused only for a profile or a seal.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "check.hpp"
#include "comum/signature_profile.hpp"
#include "http/pdf_query.hpp"
#include "text.hpp"

namespace {

using chancela::fuzz::printable;
using chancela::fuzz::valid_utf8;

constexpr std::array<std::string_view, 4> read_keys = {"serial", "perfil", "pagina", "retangulo"};

bool one_line(std::string_view text) {
    return std::ranges::none_of(
        text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The values of the read keys as Boost.URL decodes them, when each stands at most once.
struct PlainReading {
    std::array<std::optional<std::string>, 4> values;
    bool repeated = false;
};

// The query is copied: Boost.URL 1.81's params_view crashed on a view cut from a longer text
// (the part before a '#'), and reads a text of its own safely.
std::optional<PlainReading> plain_reading(const std::string& query) {
    if (!boost::urls::parse_query(query)) {
        return std::nullopt;
    }
    boost::urls::encoding_opts options;
    options.space_as_plus = true;
    PlainReading reading;
    for (const auto& param : boost::urls::params_view(query, options)) {
        const auto* key = std::ranges::find(read_keys, param.key);
        if (key == read_keys.end()) {
            continue;
        }
        auto& slot = reading.values.at(static_cast<std::size_t>(key - read_keys.begin()));
        reading.repeated = reading.repeated || slot.has_value();
        slot = param.value;
    }
    return reading;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string shown = " (query \"" + printable(input, 200) + "\")";
    const auto options = chancela::http::read_pdf_query("/sign_pdf?" + std::string(input));

    if (!options) {
        const std::string& text = options.error();
        FUZZ_CHECK(valid_utf8(text) && one_line(text),
                   "refusal not on one UTF-8 line: \"" + printable(text, 200) + "\"" + shown);
        FUZZ_CHECK(text.starts_with("Falta o parâmetro \"serial\"") ||
                       text.starts_with("Parâmetro \"") ||
                       text.starts_with("Perfil de assinatura inválido: ") ||
                       text.starts_with("Aparência inválida: "),
                   "unknown refusal \"" + printable(text, 200) + "\"" + shown);
    } else {
        FUZZ_CHECK(!options->serial.empty() && valid_utf8(options->serial),
                   "serial \"" + printable(options->serial) + "\"" + shown);
        if (options->aparencia) {
            FUZZ_CHECK(options->aparencia->page != 0, "page 0" + shown);
            FUZZ_CHECK(!options->aparencia->rectangle ||
                           std::ranges::all_of(*options->aparencia->rectangle,
                                               [](double n) { return std::isfinite(n); }),
                       "a corner is not finite" + shown);
        }
    }

    const auto plain = plain_reading(std::string(input.substr(0, input.find('#'))));
    if (!plain) {
        return 0;
    }
    const auto& [serial, perfil, pagina, retangulo] = plain->values;
    if (options) {
        FUZZ_CHECK(!plain->repeated && serial == options->serial,
                   "serial \"" + printable(options->serial) + "\" where a plain reading finds " +
                       (serial ? "\"" + printable(*serial) + "\"" : "none") + shown);
        FUZZ_CHECK(options->perfil ==
                       (perfil ? chancela::signature_profile_named(*perfil) : std::nullopt),
                   "profile read otherwise than a plain reading finds it" + shown);
        FUZZ_CHECK(options->aparencia.has_value() == pagina.has_value() &&
                       (!options->aparencia ||
                        options->aparencia->rectangle.has_value() == retangulo.has_value()),
                   "seal read otherwise than a plain reading finds it" + shown);
        return 0;
    }
    const bool utf8 = std::ranges::all_of(
        plain->values, [](const auto& value) { return !value || valid_utf8(*value); });
    if (!plain->repeated && utf8 && serial && !serial->empty()) {
        const std::string& text = options.error();
        FUZZ_CHECK(text.starts_with("Perfil de assinatura inválido: ") ||
                       text.starts_with("Aparência inválida: "),
                   "a well-formed query refused: \"" + printable(text, 200) + "\"" + shown);
    }
    return 0;
}
