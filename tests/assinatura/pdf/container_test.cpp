#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <openssl/cms.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "assinatura/pdf/signature_container.hpp"
#include "comum/digest.hpp"
#include "comum/openssl.hpp"
#include "comum/owner.hpp"
#include "pdf_test_support.hpp"

namespace chancela::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

TEST(BuildSignatureContainer, IsSignedDataWithTheCertificateAndSignatureUnchanged) {
    const auto& signer = corpus_signer();
    Bytes signature(256);
    for (std::size_t i = 0; i < signature.size(); ++i) {
        signature[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    const auto container = pdf::build_signature_container(signer.certificate, signature);
    ASSERT_TRUE(container) << container.error();

    const Bytes signed_data_oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                   0xf7, 0x0d, 0x01, 0x07, 0x02};
    EXPECT_TRUE(std::equal(signed_data_oid.begin(), signed_data_oid.end(), container->begin() + 4));
    EXPECT_TRUE(contains(*container, signer.certificate));
    EXPECT_TRUE(contains(*container, signature));

    // OpenSSL reads it back as one detached SignedData, one certificate, one signer by issuer and
    // serial, SHA-256 with RSA, no signed attributes.
    const unsigned char* p = container->data();
    const Owner<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(container->size())));
    ASSERT_TRUE(p7);
    EXPECT_EQ(p, container->data() + container->size()); // nothing after the DER object
    ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
    EXPECT_TRUE(PKCS7_get_detached(p7.get()));
    ASSERT_EQ(sk_X509_num(p7->d.sign->cert), 1);
    auto* signers = PKCS7_get_signer_info(p7.get());
    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(signers), 1);
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    X509* cert = sk_X509_value(p7->d.sign->cert, 0);
    EXPECT_EQ(X509_NAME_cmp(info->issuer_and_serial->issuer, X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(ASN1_INTEGER_cmp(info->issuer_and_serial->serial, X509_get0_serialNumber(cert)), 0);
    EXPECT_EQ(OBJ_obj2nid(info->digest_alg->algorithm), NID_sha256);
    EXPECT_EQ(OBJ_obj2nid(info->digest_enc_alg->algorithm), NID_rsaEncryption);
    EXPECT_EQ(PKCS7_get_signed_attributes(info), nullptr);
    EXPECT_EQ(Bytes(info->enc_digest->data, info->enc_digest->data + info->enc_digest->length),
              signature);
}

TEST(BuildSignatureContainer, ACertificateAlreadyReadGivesTheSameBytes) {
    const auto& signer = corpus_signer();
    const Bytes signature(256, 0x5a);
    const auto reading =
        openssl::decode_certificate(signer.certificate.data(), signer.certificate.size());
    ASSERT_TRUE(reading);
    const auto decoded_here = pdf::build_signature_container(signer.certificate, signature);
    const auto read_before =
        pdf::build_signature_container({signer.certificate, reading.get()}, signature);
    ASSERT_TRUE(decoded_here && read_before);
    EXPECT_EQ(*read_before, *decoded_here);
}

TEST(BuildSignatureContainer, RefusesACertificateThatDoesNotDecode) {
    const Bytes not_a_certificate = {0x30, 0x03, 0x02, 0x01, 0x01};
    const auto container = pdf::build_signature_container(not_a_certificate, Bytes(256, 1));
    ASSERT_FALSE(container);
    EXPECT_EQ(container.error(), "Erro ao montar a assinatura: certificado inválido");
}

Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The elements of a DER SET or SEQUENCE, each with its tag and length.
std::vector<Bytes> der_elements(const Bytes& constructed) {
    const unsigned char* p = constructed.data();
    long length = 0;
    int tag = 0;
    int kind = 0;
    ASN1_get_object(&p, &length, &tag, &kind, static_cast<long>(constructed.size()));
    const unsigned char* const end = p + length;
    std::vector<Bytes> elements;
    while (p < end) {
        const unsigned char* start = p;
        ASN1_get_object(&p, &length, &tag, &kind, end - p);
        p += length;
        elements.emplace_back(start, p);
    }
    return elements;
}

using CmsPtr = Owner<CMS_ContentInfo, CMS_ContentInfo_free>;

CmsPtr read_cms(const Bytes& der) {
    const unsigned char* p = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_EQ(p, der.data() + der.size()); // nothing after the DER object
    return cms;
}

// The DER of a signed attribute of that type (the whole Attribute), or nothing.
Bytes signed_attribute(CMS_SignerInfo* info, int nid) {
    const int at = CMS_signed_get_attr_by_NID(info, nid, -1);
    if (at < 0) {
        return {};
    }
    unsigned char* der = nullptr;
    const int size = i2d_X509_ATTRIBUTE(CMS_signed_get_attr(info, at), &der);
    const openssl::Owned<unsigned char> owner(der);
    return size > 0 ? Bytes(der, der + size) : Bytes{};
}

// A CAdES container for `policy`, signed by the corpus signer over `covered`, with `token` as the
// time-stamp (empty: none).
Bytes cades_container(const Sha256& covered, const pdf::SignaturePolicy* policy,
                      const Bytes& token = {}) {
    const auto& signer = corpus_signer();
    const auto id = pdf::signer_id(signer.certificate);
    EXPECT_TRUE(id);
    const Bytes attributes = pdf::cades_signed_attributes(signer.certificate, *id, covered, policy);
    const auto digest = sha256(attributes);
    const auto signature = signer.signer()(*digest);
    EXPECT_TRUE(signature);
    const pdf::CadesParts parts{attributes, token};
    auto container = pdf::build_signature_container(signer.certificate, *signature, &parts);
    EXPECT_TRUE(container);
    return *container;
}

// The signature-policy-identifier attribute of an AD-RT v1.3 signature that ICP-Brasil's verifier
// approved, and the same for AD-RB v1.3 (its OID, hash and URI).
constexpr std::string_view ad_rt_attribute =
    "30819A060B2A864886F70D010910020F31818A3081870608604C0107010C0103302F300B060960864801650304"
    "0201042021D6E8D9F85E5626DC71307337A7CABD6FFEF8D085038746775CF0CE6BA4D3B5304A3048060B2A8648"
    "86F70D01091005011639687474703A2F2F706F6C6974696361732E69637062726173696C2E676F762E62722F50"
    "415F50416445535F41445F52545F76315F332E646572";
constexpr std::string_view ad_rb_attribute =
    "30819A060B2A864886F70D010910020F31818A3081870608604C0107010B0103302F300B060960864801650304"
    "0201042023E4BE4B9B362172E4EBB0E72B86A133ECE5AAD843D8651C6E38A0BA3F08FC60304A3048060B2A8648"
    "86F70D01091005011639687474703A2F2F706F6C6974696361732E69637062726173696C2E676F762E62722F50"
    "415F50416445535F41445F52425F76315F332E646572";

TEST(CadesContainer, ThePolicyAttributeIsByteForByteTheOneTheVerifierApproved) {
    const struct {
        SignatureProfile profile;
        std::string_view attribute;
    } cases[] = {
        {SignatureProfile::ad_rt, ad_rt_attribute},
        {SignatureProfile::ad_rb, ad_rb_attribute},
    };
    for (const auto& c : cases) {
        const auto* policy = pdf::signature_format(c.profile).policy;
        ASSERT_NE(policy, nullptr);
        const CmsPtr cms = read_cms(cades_container(Sha256{}, policy));
        ASSERT_TRUE(cms);
        CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        EXPECT_EQ(signed_attribute(info, NID_id_smime_aa_ets_sigPolicyId), from_hex(c.attribute))
            << name_of(c.profile);
    }
}

TEST(CadesContainer, SignsExactlyTheBaselineAttributesInDerOrderAndVerifies) {
    const auto& signer = corpus_signer();
    Sha256 covered{};
    covered.fill(0x42);
    for (const auto profile : {SignatureProfile::pades_b_b, SignatureProfile::ad_rb}) {
        const auto* policy = pdf::signature_format(profile).policy;
        const CmsPtr cms = read_cms(cades_container(covered, policy));
        ASSERT_TRUE(cms) << name_of(profile);
        CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);

        // The token signed the attributes' DER: a SET OF in ascending order of the encodings.
        const auto id = pdf::signer_id(signer.certificate);
        const Bytes attributes =
            pdf::cades_signed_attributes(signer.certificate, *id, covered, policy);
        ASSERT_EQ(attributes[0], 0x31);
        EXPECT_TRUE(std::ranges::is_sorted(der_elements(attributes))) << name_of(profile);
        const auto certificate =
            openssl::decode_certificate(signer.certificate.data(), signer.certificate.size());
        CMS_SignerInfo_set1_signer_cert(info, certificate.get());
        EXPECT_EQ(CMS_SignerInfo_verify(info), 1) << name_of(profile);

        std::vector<int> types;
        for (int i = 0; i < CMS_signed_get_attr_count(info); ++i) {
            types.push_back(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(info, i))));
        }
        std::vector<int> expected = {NID_pkcs9_contentType, NID_pkcs9_messageDigest,
                                     NID_id_smime_aa_signingCertificateV2};
        if (policy != nullptr) {
            expected.push_back(NID_id_smime_aa_ets_sigPolicyId);
        }
        std::ranges::sort(types);
        std::ranges::sort(expected);
        EXPECT_EQ(types, expected) << name_of(profile); // no signing-time among them
        EXPECT_EQ(CMS_unsigned_get_attr_count(info), -1) << name_of(profile);

        const Bytes digest_attribute = signed_attribute(info, NID_pkcs9_messageDigest);
        EXPECT_TRUE(contains(digest_attribute, Bytes(covered.begin(), covered.end())));

        // ESSCertIDv2: the certificate's SHA-256 right after the SEQUENCE heads, no hash
        // algorithm before it, then the issuer and serial.
        const auto hash = sha256(signer.certificate);
        Bytes certificate_hash(2 + hash->size());
        certificate_hash[0] = 0x04; // OCTET STRING of 32 bytes
        certificate_hash[1] = 0x20;
        std::ranges::copy(*hash, certificate_hash.begin() + 2);
        const Bytes v2 = signed_attribute(info, NID_id_smime_aa_signingCertificateV2);
        const auto at =
            std::search(v2.begin(), v2.end(), certificate_hash.begin(), certificate_hash.end());
        ASSERT_NE(at, v2.end()) << name_of(profile);
        EXPECT_EQ(at[-2], 0x30) << "the hash must open the ESSCertIDv2";
        EXPECT_TRUE(contains(v2, id->issuer) && contains(v2, id->serial));
    }
}

TEST(CadesContainer, TheTimeStampTokenIsTheOneUnsignedAttribute) {
    // Any DER value stands for the token here: the container carries its bytes unchanged.
    const Bytes token = {0x30, 0x06, 0x06, 0x04, 0x2a, 0x03, 0x04, 0x05};
    const CmsPtr cms = read_cms(cades_container(Sha256{}, nullptr, token));
    ASSERT_TRUE(cms);
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    ASSERT_EQ(CMS_unsigned_get_attr_count(info), 1);
    X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(info, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)), NID_id_smime_aa_timeStampToken);
    ASSERT_EQ(X509_ATTRIBUTE_count(attribute), 1);
    ASSERT_TRUE(contains(cades_container(Sha256{}, nullptr, token), token));
}

} // namespace
} // namespace chancela::test
