#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <openssl/pkcs7.h>

#include "assinatura/pdf/signature_container.hpp"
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

} // namespace
} // namespace chancela::test
