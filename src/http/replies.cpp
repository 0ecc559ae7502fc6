#include "http/replies.hpp"

#include <cstdint>
#include <cstring>

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

namespace chancela::http {
namespace {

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

namespace {

// Whether every byte is printable ASCII other than the quote and the backslash: such text stands
// in a JSON string as it is. Eight bytes at a time, for the text is a file's Base64.
bool needs_no_escape(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    // A high bit for each byte of x that is zero (exact when no byte of x is 0x80 or above).
    const auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::uint64_t fault = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, text.data() + i, 8);
        fault |= w | (w - 0x20 * ones) | (w + ones) | zero_byte(w ^ ('"' * ones)) |
                 zero_byte(w ^ ('\\' * ones));
    }
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        fault |= c < 0x20 || c > 0x7e || c == '"' || c == '\\' ? highs : 0;
    }
    return (fault & highs) == 0;
}

} // namespace

std::string pdf_reply_in_place(std::string&& pdf_assinado) {
    if (!needs_no_escape(pdf_assinado)) {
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
