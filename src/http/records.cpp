/*
 * Builds the JSON reply texts by joining fixed punctuation and keys with values that json_string
 * quotes and escapes. The PDF reply also has a form that reuses the document's own buffer, and
 * falls back to the copying one when a character might need escaping.
 */
#include "http/records.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

namespace chancela::http {
namespace {

// The key is written unescaped, so it must be a literal without quotes, backslashes or control
// characters.
void append_member(std::string& out, std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    out += json_string(value);
}

} // namespace

std::string json_string(std::string_view text) {
    return boost::json::serialize(boost::json::string_view(text.data(), text.size()));
}

std::string error_object(std::string_view error) {
    std::string out = "{";
    append_member(out, "error", error);
    return out += '}';
}

std::string signature_reply(std::string_view assinatura, std::string_view certificado) {
    std::string out = "{";
    append_member(out, "assinatura", assinatura);
    out += ',';
    append_member(out, "certificado", certificado);
    return out += '}';
}

std::string pdf_reply(std::string_view pdf_assinado) {
    std::string out = "{";
    append_member(out, "pdf_assinado", pdf_assinado);
    return out += '}';
}

// On the short path the argument's buffer becomes the reply, so the caller must not count on its
// content afterwards.
std::string pdf_reply_in_place(std::string&& pdf_assinado) {
    // Printable ASCII other than the quote and the backslash stands in a JSON string as it is.
    bool plain = true;
    for (const char c : pdf_assinado) {
        plain &= c >= ' ' && c <= '~' && c != '"' && c != '\\';
    }
    if (!plain) {
        return pdf_reply(pdf_assinado);
    }
    constexpr std::string_view head = "{\"pdf_assinado\":\"";
    pdf_assinado.insert(0, head);
    pdf_assinado += "\"}";
    return std::move(pdf_assinado);
}

std::string certificate_array(std::span<const Certificado> certificados) {
    std::string out = "[";
    for (const Certificado& c : certificados) {
        // `out` starts as "[", of size 1; anything longer means an object already stands before
        // this one. An empty list gives "[]".
        if (out.size() > 1) {
            out += ',';
        }
        out += '{';
        append_member(out, "nome", c.nome);
        out += ',';
        append_member(out, "documento", c.documento);
        out += ',';
        append_member(out, "validade", c.validade);
        out += ',';
        append_member(out, "base64", c.base64);
        out += ',';
        append_member(out, "serial", c.serial);
        out += '}';
    }
    return out += ']';
}

} // namespace chancela::http
