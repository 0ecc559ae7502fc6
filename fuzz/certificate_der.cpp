// Certificate details from arbitrary DER, as the store and token back ends read them for the
// listing: the raw entry, the record built from it and the serial texts.
//  - every field of the entry and of the record is UTF-8, whatever string types the name holds;
//  - the Base64 field is the encoding of the very bytes read;
//  - the serial is BN_bn2hex's text, the expiry a dd/mm/yyyy date or "Data inválida", and both
//    are empty exactly when the bytes are not a certificate;
//  - the document is the digits after the first ":" of the common name, grouped as a CPF or CNPJ
//    when there are 11 or 14 of them (checked where that part of the name is ASCII);
//  - the store serial text is two lowercase digits per byte, last byte first, and serial
//    matching ignores ASCII case.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "check.hpp"
#include "comum/base64.hpp"
#include "text.hpp"
#include "utils/certificado.hpp"

namespace {

using chancela::fuzz::printable;
using chancela::fuzz::valid_utf8;

bool is_hex_upper(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "0", or an optional "-" and two digits per byte with a first byte that is not zero.
bool bn2hex_form(std::string_view serial) {
    if (serial == "0") {
        return true;
    }
    if (serial.starts_with('-')) {
        serial.remove_prefix(1);
    }
    if (serial.empty() || serial.size() % 2 != 0 || serial.starts_with("00")) {
        return false;
    }
    for (const char c : serial) {
        if (!is_hex_upper(c)) {
            return false;
        }
    }
    return true;
}

int two_digits(std::string_view text) {
    return (text[0] - '0') * 10 + (text[1] - '0');
}

bool date_form(std::string_view date) {
    if (date.size() != 10 || date[2] != '/' || date[5] != '/') {
        return false;
    }
    for (const std::size_t i : {0, 1, 3, 4, 6, 7, 8, 9}) {
        if (!is_digit(date[i])) {
            return false;
        }
    }
    const int day = two_digits(date.substr(0, 2));
    const int month = two_digits(date.substr(3, 2));
    return day >= 1 && day <= 31 && month >= 1 && month <= 12;
}

// The grouping of a document, written out: CPF ddd.ddd.ddd-dd, CNPJ dd.ddd.ddd/dddd-dd.
std::string grouped(const std::string& digits) {
    if (digits.size() == 11) {
        return digits.substr(0, 3) + "." + digits.substr(3, 3) + "." + digits.substr(6, 3) + "-" +
               digits.substr(9);
    }
    if (digits.size() == 14) {
        return digits.substr(0, 2) + "." + digits.substr(2, 3) + "." + digits.substr(5, 3) + "/" +
               digits.substr(8, 4) + "-" + digits.substr(12);
    }
    return digits;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

void check_utf8(std::string_view field, std::string_view value) {
    FUZZ_CHECK(valid_utf8(value),
               std::string(field) + " is not UTF-8: \"" + printable(value, 200) + "\"");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> der(data, size);

    const chancela::CertificadoBruto bruto = chancela::extrair_certificado(der);
    check_utf8("nome_comum", bruto.nome_comum);
    check_utf8("raw serial", bruto.serial);
    check_utf8("raw validade", bruto.validade);

    FUZZ_CHECK(bruto.base64 == chancela::base64::encode(der), "base64 is not the bytes read");
    const auto decoded = chancela::base64::decode(bruto.base64);
    FUZZ_CHECK(decoded && std::equal(decoded->begin(), decoded->end(), der.begin(), der.end()),
               "base64 does not decode to the bytes read");

    // A certificate always has an expiry text; the bytes that are not one leave every
    // field but base64 empty.
    const bool read = !bruto.validade.empty();
    if (read) {
        FUZZ_CHECK(bruto.validade == "Data inválida" || date_form(bruto.validade),
                   "validade \"" + printable(bruto.validade) + "\"");
        FUZZ_CHECK(bruto.serial.empty() || bn2hex_form(bruto.serial),
                   "serial \"" + printable(bruto.serial) + "\"");
    } else {
        FUZZ_CHECK(bruto.nome_comum.empty() && bruto.serial.empty(),
                   "name or serial without a certificate");
    }

    const chancela::Certificado record = chancela::montar_certificado(bruto);
    check_utf8("nome", record.nome);
    check_utf8("documento", record.documento);
    check_utf8("validade", record.validade);
    check_utf8("base64", record.base64);
    check_utf8("serial", record.serial);
    FUZZ_CHECK(record.validade == bruto.validade && record.base64 == bruto.base64 &&
                   record.serial == bruto.serial,
               "the record changed a field of the entry");

    const std::string_view name = bruto.nome_comum;
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) {
        FUZZ_CHECK(record.nome == "Nome não encontrado" &&
                       record.documento == "Documento não encontrado",
                   "name or document from a common name without \":\"");
    } else {
        const std::string_view after = name.substr(colon + 1);
        bool ascii = true;
        std::string digits;
        for (const char c : after) {
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
            if (is_digit(c)) {
                digits += c;
            }
        }
        if (ascii) {
            FUZZ_CHECK(record.documento == grouped(digits),
                       "documento \"" + printable(record.documento) + "\" from \"" +
                           printable(after) + "\"");
        }
        FUZZ_CHECK(name.substr(0, colon).find(record.nome) != std::string_view::npos,
                   "nome \"" + printable(record.nome) + "\" is not part of the name");
    }
    (void)chancela::certificado_utilizavel(record);

    // The serial helpers, on the same bytes.
    const std::string store = chancela::texto_serial_store(der);
    FUZZ_CHECK(store.size() == 2 * size, "store serial length");
    for (std::size_t i = 0; i < size; ++i) {
        static constexpr char hex[] = "0123456789abcdef";
        const std::uint8_t byte = der[size - 1 - i];
        FUZZ_CHECK(store[2 * i] == hex[byte >> 4] && store[2 * i + 1] == hex[byte & 15],
                   "store serial digit " + std::to_string(i));
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(chancela::serial_confere(text, text), "a serial does not match itself");
    FUZZ_CHECK(chancela::serial_confere(ascii_upper(text), text) &&
                   chancela::serial_confere(text, ascii_upper(text)),
               "serial matching depends on ASCII case: \"" + printable(text) + "\"");
    FUZZ_CHECK(chancela::serial_confere(ascii_upper(store), store), "store serial in uppercase");
    FUZZ_CHECK(!chancela::texto_serial(nullptr).has_value(), "a serial without a certificate");
    return 0;
}
