#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "comum/outcome.hpp"

namespace chancela {

// The raw listing entry read from one store certificate.
struct CertificadoBruto {
    std::string nome_comum;
    std::string base64;
    std::string serial;
    std::string validade;
};

// What a store back end answers: the raw entries of the store, or the error text.
using CertificateList = std::expected<std::vector<CertificadoBruto>, std::string>;

// What a store signing back end gives: the signature and the certificate that made it, both in
// Base64 as the reply carries them, and the certificate's names for the activity record, read
// from it once.
struct StoreSigned {
    std::string assinatura;
    std::string certificado;
    CertificateNames names;
};

// What a store signing back end answers: the signature, or the error text.
using StoreSignature = std::expected<StoreSigned, std::string>;

// The certificate record shown to callers, in the order of its JSON form.
struct Certificado {
    std::string nome;
    std::string documento;
    std::string validade;
    std::string base64;
    std::string serial;
};

// The serial text: the serialNumber in uppercase hexadecimal as BN_bn2hex writes it (leading zero
// bytes dropped, "0" for zero, "-" before a negative one). Nothing when it cannot be converted.
std::optional<std::string> texto_serial(const X509* certificado);

// Whether a requested serial matches a serial text: both lowercased (Unicode lowercase mapping)
// and equal as whole texts. No trimming, no separators removed, no zeros added or dropped.
bool serial_confere(std::string_view pedido, std::string_view serial);

// The store serial text: the bytes of a store's SerialNumber blob (least significant first) from
// the last to the first, two lowercase hexadecimal digits each.
std::string texto_serial_store(std::span<const std::uint8_t> blob);

// Reads one DER certificate into a raw entry; every failure shows as an empty field or as
// "Data inválida".
CertificadoBruto extrair_certificado(std::span<const std::uint8_t> der);

// The names the activity record keeps of a decoded certificate: its common name and texto_serial,
// each empty where it has none; both empty for no certificate.
CertificateNames certificate_names(const X509* certificate);

// The names of a raw entry, read from its certificate by extrair_certificado.
CertificateNames certificate_names(const CertificadoBruto& bruto);

// The record of an entry: name and grouped document split from the common name NAME:DIGITS.
Certificado montar_certificado(const CertificadoBruto& bruto);

// Whether a record is listed: it has a non-blank name and a document, neither being the default.
bool certificado_utilizavel(const Certificado& certificado);

// Groups an 11-digit text as a CPF (ddd.ddd.ddd-dd) and a 14-digit one as a CNPJ
// (dd.ddd.ddd/dddd-dd); any other text is returned unchanged.
std::string formatar_documento(std::string_view digitos);

// The document as people name it: "CPF 123.456.789-09" for 11 digits, "CNPJ 12.345.678/0001-95"
// for 14, and "Documento …" for any other count (the digits counted, punctuation or not).
std::string labelled_document(std::string_view documento);

} // namespace chancela
