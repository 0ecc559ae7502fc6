#include <algorithm>
#include <array>

#include "comum/text.hpp"
#include "utils/certificado.hpp"
#include "utils/unicode.hpp"

namespace chancela {
namespace {

constexpr std::string_view nome_padrao = "Nome não encontrado";
constexpr std::string_view documento_padrao = "Documento não encontrado";

struct Grouping {
    std::size_t length;
    std::array<std::size_t, 4> cuts; // byte offsets where a separator goes, 0 = unused
    std::string_view separators;
    std::string_view label;
};

constexpr std::array<Grouping, 2> groupings = {{
    {11, {3, 6, 9, 0}, "..-", "CPF"},    // ddd.ddd.ddd-dd
    {14, {2, 5, 8, 12}, "../-", "CNPJ"}, // dd.ddd.ddd/dddd-dd
}};

bool starts_character(std::string_view text, std::size_t at) {
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::string blank_trimmed_lowercase(std::string_view text) {
    return unicode::lowercase(unicode::trim(text));
}

} // namespace

std::string formatar_documento(std::string_view digitos) {
    const auto grouping = std::ranges::find(groupings, digitos.size(), &Grouping::length);
    if (grouping == groupings.end()) {
        return std::string(digitos);
    }
    // A cut inside a character (non-ASCII numeric characters) would break it: leave such a
    // text ungrouped.
    for (const std::size_t cut : grouping->cuts) {
        if (cut != 0 && !starts_character(digitos, cut)) {
            return std::string(digitos);
        }
    }
    std::string out;
    std::size_t from = 0;
    for (std::size_t i = 0; i < grouping->separators.size(); ++i) {
        out.append(digitos.substr(from, grouping->cuts[i] - from));
        out += grouping->separators[i];
        from = grouping->cuts[i];
    }
    out.append(digitos.substr(from));
    return out;
}

std::string labelled_document(std::string_view documento) {
    const auto digits = static_cast<std::size_t>(
        std::ranges::count_if(documento, [](char c) { return c >= '0' && c <= '9'; }));
    const auto grouping = std::ranges::find(groupings, digits, &Grouping::length);
    return format("{} {}", grouping == groupings.end() ? "Documento" : grouping->label, documento);
}

Certificado montar_certificado(const CertificadoBruto& bruto) {
    Certificado certificado{std::string(nome_padrao), std::string(documento_padrao), bruto.validade,
                            bruto.base64, bruto.serial};
    const std::string_view nome_comum = bruto.nome_comum;
    const std::size_t colon = nome_comum.find(':');
    if (colon != std::string_view::npos) {
        certificado.nome = std::string(unicode::trim(nome_comum.substr(0, colon)));
        certificado.documento =
            formatar_documento(unicode::numeric_characters(nome_comum.substr(colon + 1)));
    }
    return certificado;
}

bool certificado_utilizavel(const Certificado& certificado) {
    const std::string nome = blank_trimmed_lowercase(certificado.nome);
    const std::string documento = blank_trimmed_lowercase(certificado.documento);
    return !nome.empty() && !documento.empty() && nome != "nome não encontrado" &&
           documento != "documento não encontrado";
}

} // namespace chancela
