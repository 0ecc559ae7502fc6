#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "comum/base64.hpp"
#include "comum/openssl.hpp"
#include "utils/certificado.hpp"

namespace chancela {
namespace {

constexpr std::string_view data_invalida = "Data inválida";

std::string common_name(const X509* certificate) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) {
        return {};
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    const openssl::Owned<unsigned char> owned(utf8);
    if (length < 0 || utf8 == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
}

// Reads an unsigned decimal number of at most `max_digits` digits at the front of `text`.
bool take_number(std::string_view& text, std::size_t max_digits, int& value) {
    const std::size_t size = std::min(text.size(), max_digits);
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars takes the end too
    const auto [end, error] = std::from_chars(text.data(), text.data() + size, value);
    if (error != std::errc{} || end == text.data()) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool take(std::string_view& text, std::string_view expected) {
    if (!text.starts_with(expected)) {
        return false;
    }
    text.remove_prefix(expected.size());
    return true;
}

// Reads ASN1_TIME_print's text with the pattern "%b %e %H:%M:%S %Y GMT" (the day right-aligned in
// two columns) and writes the date as "%d/%m/%Y"; nothing when the text does not fit.
std::optional<std::string> print_to_date(std::string_view text) {
    static constexpr std::array<std::string_view, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() < 4) {
        return std::nullopt;
    }
    const auto month = std::ranges::find(months, text.substr(0, 3));
    if (month == months.end()) {
        return std::nullopt;
    }
    text.remove_prefix(3);
    while (text.starts_with(' ')) {
        text.remove_prefix(1);
    }
    int day = 0, hour = 0, minute = 0, second = 0, year = 0;
    const bool fits = take_number(text, 2, day) && take(text, " ") && take_number(text, 2, hour) &&
                      take(text, ":") && take_number(text, 2, minute) && take(text, ":") &&
                      take_number(text, 2, second) && take(text, " ") &&
                      take_number(text, 4, year) && take(text, " GMT") && text.empty();
    if (!fits || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    char out[48];
    std::snprintf(out, sizeof out, "%02d/%02d/%04d", day,
                  static_cast<int>(month - months.begin()) + 1, year);
    return std::string(out);
}

std::string expiry_date(const X509* certificate) {
    const openssl::DiscardErrors discard_errors;
    const openssl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), X509_get0_notAfter(certificate)) != 1) {
        return std::string(data_invalida);
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return print_to_date(std::string_view(data, static_cast<std::size_t>(size)))
        .value_or(std::string(data_invalida));
}

} // namespace

CertificateNames certificate_names(const X509* certificate) {
    if (certificate == nullptr) {
        return {};
    }
    const openssl::DiscardErrors discard_errors;
    return {common_name(certificate), texto_serial(certificate).value_or("")};
}

CertificateNames certificate_names(const CertificadoBruto& bruto) {
    return {bruto.nome_comum, bruto.serial};
}

CertificadoBruto extrair_certificado(std::span<const std::uint8_t> der) {
    const openssl::DiscardErrors discard_errors;
    CertificadoBruto bruto;
    bruto.base64 = base64::encode(der);
    const openssl::X509Ptr certificate = openssl::decode_certificate(der.data(), der.size());
    if (!certificate) {
        return bruto;
    }
    bruto.nome_comum = common_name(certificate.get());
    bruto.serial = texto_serial(certificate.get()).value_or("");
    bruto.validade = expiry_date(certificate.get());
    return bruto;
}

} // namespace chancela
