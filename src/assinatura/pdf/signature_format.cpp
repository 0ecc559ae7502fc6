#include "assinatura/pdf/signature_format.hpp"

#include <stdexcept>

#include "assinatura/pdf/signature_objects.hpp"

namespace chancela::pdf {
namespace {

constexpr std::uint8_t nibble(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    throw std::invalid_argument("not a lower-case hexadecimal digit"); // fails the build
}

constexpr Sha256 sha256_of_hex(std::string_view hex) {
    if (hex.size() != 64) {
        throw std::invalid_argument("a SHA-256 is 64 hexadecimal digits"); // fails the build
    }
    Sha256 digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return digest;
}

// ICP-Brasil's PAdES policies, version 1.3, in force from 23/07/2025 to 22/10/2037
// (DOC-ICP-15.03 v9.1, annex 2, sections 11 and 12). The hash is the signPolicyHash the policy
// file declares inside itself; the verifier compares the attribute with it, and refused the
// SHA-256 of the AD-RB file (23da544a…54dd) with "O valor do resumo criptográfico não é
// equivalente ao esperado". The URI is the http form the policy list gives; the verifier refused
// the https one. Values as in signatures ICP-Brasil's verifier approved (public reports).
constexpr SignaturePolicy ad_rb_v1_3{
    "2.16.76.1.7.1.11.1.3",
    sha256_of_hex("23e4be4b9b362172e4ebb0e72b86a133ece5aad843d8651c6e38a0ba3f08fc60"),
    "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RB_v1_3.der",
};
constexpr SignaturePolicy ad_rt_v1_3{
    "2.16.76.1.7.1.12.1.3",
    sha256_of_hex("21d6e8d9f85e5626dc71307337a7cabd6ffef8d085038746775cf0ce6ba4d3b5"),
    "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RT_v1_3.der",
};

// Room for a CAdES signature: the certificate, the signed attributes, a signature of up to 4096
// bits and a time-stamp token with the authority's certificate chain.
constexpr std::size_t cades_contents_bytes = 32768;

// The default form: the one verifiers have always taken. ETSI EN 319 142-1 (6.3, table 1) for
// the others: /SubFilter ETSI.CAdES.detached, /M for the signing time, no /Cert, and no /Reason
// where a signature-policy-identifier attribute is present.
constexpr SignatureFormat default_format{
    "/adbe.pkcs7.detached", true, placeholder_bytes, false, false, nullptr};
constexpr SignatureFormat pades_b_b{
    "/ETSI.CAdES.detached", true, cades_contents_bytes, true, false, nullptr};
constexpr SignatureFormat pades_b_t{
    "/ETSI.CAdES.detached", true, cades_contents_bytes, true, true, nullptr};
constexpr SignatureFormat ad_rb{
    "/ETSI.CAdES.detached", false, cades_contents_bytes, true, false, &ad_rb_v1_3};
constexpr SignatureFormat ad_rt{
    "/ETSI.CAdES.detached", false, cades_contents_bytes, true, true, &ad_rt_v1_3};

} // namespace

const SignatureFormat& signature_format(std::optional<SignatureProfile> profile) {
    if (!profile) {
        return default_format;
    }
    switch (*profile) {
    case SignatureProfile::pades_b_b:
        return pades_b_b;
    case SignatureProfile::pades_b_t:
        return pades_b_t;
    case SignatureProfile::ad_rb:
        return ad_rb;
    case SignatureProfile::ad_rt:
        return ad_rt;
    }
    return default_format;
}

} // namespace chancela::pdf
