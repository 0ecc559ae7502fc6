/*
 * Checks the options of a PDF signature and words their refusals, for the JSON body and the query
 * alike. Callers first convert their input to numbers or to nothing, and the seal checks treat
 * nothing as an invalid value; the form passed along only selects the usage text that ends the
 * refusal.
 */
#include "http/request_options.hpp"

#include <algorithm>
#include <cmath>

#include "comum/text.hpp"
#include "comum/utf8.hpp"

namespace chancela::http {

std::string shown_key(std::string_view key) {
    constexpr std::size_t most = 64;
    std::string shown;
    std::size_t at = 0;
    while (at < key.size()) {
        const utf8::Character character = utf8::decode(key, at);
        // The limit counts bytes of the key: a two-byte character starting at 63 would end at 65,
        // so the text is cut at 63.
        if (at + character.length > most) {
            break; // not inside a character
        }
        const auto first = static_cast<unsigned char>(key[at]);
        if (!character.valid || first < 0x20 || first == 0x7F) {
            shown += '?';
        } else {
            shown.append(key.substr(at, character.length));
        }
        at += character.length;
    }
    // `at` falls short of the end only after the break, so a key of exactly 64 bytes gets no
    // ellipsis.
    return at < key.size() ? shown + "…" : shown;
}

std::expected<SignatureProfile, std::string> profile_named(std::string_view name) {
    if (const auto profile = signature_profile_named(name)) {
        return *profile;
    }
    return std::unexpected(profile_refused());
}

std::string profile_refused() {
    std::string names;
    for (std::size_t i = 0; i < signature_profiles.size(); ++i) {
        // The last name is joined with " ou " and those between with a comma: three names read
        // "a", "b" ou "c".
        names += i == 0 ? "" : i + 1 == signature_profiles.size() ? " ou " : ", ";
        names += chancela::format("\"{}\"", signature_profiles[i].name);
    }
    return chancela::format(
        "Perfil de assinatura inválido: \"perfil\" deve ser {} (sem \"perfil\", a assinatura "
        "padrão)",
        names);
}

std::string seal_refused(std::string_view why, RequestForm form) {
    const std::string_view usage =
        form == RequestForm::json_body
            ? "\"aparencia\" é {\"pagina\": n}, com n = 1 para a primeira página e -1 para a "
              "última, e, se quiser, \"retangulo\": [x1, y1, x2, y2] em pontos nas coordenadas "
              "da página"
            : "Na consulta, a aparência é \"pagina=n\", com n = 1 para a primeira página e -1 "
              "para a última, e, se quiser, \"retangulo=x1,y1,x2,y2\" em pontos nas coordenadas "
              "da página";
    return chancela::format("Aparência inválida: {}. {}", why, usage);
}

std::expected<long long, std::string> seal_page(std::optional<std::int64_t> number,
                                                RequestForm form) {
    // Negative numbers pass, as -1 means the last page. Whether the document has such a page is
    // not checked here.
    if (!number || *number == 0) {
        return std::unexpected(seal_refused(seal_page_invalid, form));
    }
    return *number;
}

std::expected<std::array<double, 4>, std::string>
seal_rectangle(std::optional<std::span<const double>> numbers, RequestForm form) {
    // The size is tested before the elements are indexed below. The finite test matters for the
    // query, where from_chars reads "inf" and "nan" as doubles.
    if (!numbers || numbers->size() != 4 ||
        !std::ranges::all_of(*numbers, [](double n) { return std::isfinite(n); })) {
        return std::unexpected(seal_refused(seal_rectangle_invalid, form));
    }
    return std::array<double, 4>{(*numbers)[0], (*numbers)[1], (*numbers)[2], (*numbers)[3]};
}

} // namespace chancela::http
