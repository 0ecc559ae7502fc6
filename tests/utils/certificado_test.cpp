#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "comum/base64.hpp"
#include "support/environment.hpp"
#include "utils/certificado.hpp"
#include "utils/test_certificates.hpp"

namespace chancela {
namespace {

const std::string nome_padrao = "Nome não encontrado";
const std::string documento_padrao = "Documento não encontrado";

// Local time far from UTC: a date taken from local time instead of UTC shows as the next day.
class CertificateDetails : public ::testing::Test {
protected:
    void SetUp() override {
        test::set_environment("TZ", "KIR-14");
        ::tzset();
    }
    void TearDown() override {
        test::unset_environment("TZ");
        ::tzset();
    }
};

TEST_F(CertificateDetails, ReadsTheEntryAndBuildsTheRecord) {
    const struct {
        test::CertSpec spec;
        std::string nome_comum;
        std::string nome;
        std::string documento;
        std::string validade;
        bool listed;
    } cases[] = {
        {{.common_name = "TITULAR EXEMPLO:12345678901"},
         "TITULAR EXEMPLO:12345678901",
         "TITULAR EXEMPLO",
         "123.456.789-01",
         "31/12/2030",
         true},
        {{.common_name = "EMPRESA EXEMPLO LTDA:12345678000199"},
         "EMPRESA EXEMPLO LTDA:12345678000199",
         "EMPRESA EXEMPLO LTDA",
         "12.345.678/0001-99",
         "31/12/2030",
         true},
        {{.common_name = " JOSE :987-65"}, " JOSE :987-65", "JOSE", "98765", "31/12/2030", true},
        {{.common_name = "A:B:123"}, "A:B:123", "A", "123", "31/12/2030", true},
        {{.common_name = "SEM SEPARADOR 123"},
         "SEM SEPARADOR 123",
         nome_padrao,
         documento_padrao,
         "31/12/2030",
         false},
        {{.common_name = "   :12345"}, "   :12345", "", "12345", "31/12/2030", false},
        {{.common_name = "\u3000\u2028:12345"},
         "\u3000\u2028:12345",
         "",
         "12345",
         "31/12/2030",
         false},
        {{.common_name = "NOME:sem digitos"}, "NOME:sem digitos", "NOME", "", "31/12/2030", false},
        {{.common_name = "JOÃO ÇÉU:١٢٣"}, "JOÃO ÇÉU:١٢٣", "JOÃO ÇÉU", "١٢٣", "31/12/2030", true},
        {{.common_name = "ÉLODIE\u00A0:½Ⅻ7"},
         "ÉLODIE\u00A0:½Ⅻ7",
         "ÉLODIE",
         "½Ⅻ7",
         "31/12/2030",
         true},
        {{.common_name = "MARIA BMP:12345678901", .bmp_string = true},
         "MARIA BMP:12345678901",
         "MARIA BMP",
         "123.456.789-01",
         "31/12/2030",
         true},
        {{.common_name = ""}, "", nome_padrao, documento_padrao, "31/12/2030", false},
        // Expired long ago: still read and listed.
        {{.common_name = "ANTIGO:1", .not_after = "000101000000Z"},
         "ANTIGO:1",
         "ANTIGO",
         "1",
         "01/01/2000",
         true},
        {{.common_name = "GERAL:1", .not_after = "20500615120000Z"},
         "GERAL:1",
         "GERAL",
         "1",
         "15/06/2050",
         true},
        {{.common_name = "FRACAO:1", .not_after = "20301231235959.5Z"},
         "FRACAO:1",
         "FRACAO",
         "1",
         "Data inválida",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec.common_name);
        const auto identity = test::make_identity(c.spec);
        const auto der = identity.der();
        const CertificadoBruto bruto = extrair_certificado(der);
        EXPECT_EQ(bruto.nome_comum, c.nome_comum);
        EXPECT_EQ(bruto.base64, base64::encode(der));
        EXPECT_EQ(bruto.serial, "01");
        EXPECT_EQ(bruto.validade, c.validade);

        // What the entry held before it was turned into a record.
        const CertificadoBruto copia = bruto; // NOLINT(performance-unnecessary-copy-initialization)
        const Certificado certificado = montar_certificado(bruto);
        EXPECT_EQ(bruto.nome_comum, copia.nome_comum);
        EXPECT_EQ(certificado.nome, c.nome);
        EXPECT_EQ(certificado.documento, c.documento);
        EXPECT_EQ(certificado.validade, bruto.validade);
        EXPECT_EQ(certificado.base64, bruto.base64);
        EXPECT_EQ(certificado.serial, bruto.serial);
        EXPECT_EQ(certificado_utilizavel(certificado), c.listed);
    }
}

TEST_F(CertificateDetails, BytesThatAreNoCertificateKeepOnlyTheirBase64) {
    for (const std::vector<std::uint8_t>& bytes :
         {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01},
          std::vector<std::uint8_t>{'n', 'a', 'o'}}) {
        const CertificadoBruto bruto = extrair_certificado(bytes);
        EXPECT_EQ(bruto.base64, base64::encode(bytes));
        EXPECT_EQ(bruto.nome_comum, "");
        EXPECT_EQ(bruto.serial, "");
        EXPECT_EQ(bruto.validade, "");
        EXPECT_FALSE(certificado_utilizavel(montar_certificado(bruto)));
    }
}

TEST(CertificadoUtilizavel, TrimsAndLowercasesBeforeComparingWithTheDefaults) {
    const struct {
        Certificado certificado;
        bool listed;
    } cases[] = {
        {{"A", "1", "", "", ""}, true},
        {{" NOME NÃO ENCONTRADO ", "1", "", "", ""}, false},
        {{"A", "\tDOCUMENTO NÃO ENCONTRADO\n", "", "", ""}, false},
        {{"\u2003", "1", "", "", ""}, false},
        {{"A", " ", "", "", ""}, false},
        {{"Nome Não Encontrado.", "1", "", "", ""}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(certificado_utilizavel(c.certificado), c.listed) << c.certificado.nome;
    }
}

TEST(FormatarDocumento, GroupsElevenAndFourteenBytes) {
    const struct {
        const char* digitos;
        const char* documento;
    } cases[] = {
        {"12345678901", "123.456.789-01"},
        {"12345678000199", "12.345.678/0001-99"},
        {"", ""},
        {"1234567890", "1234567890"},
        {"123456789012", "123456789012"},
        {"123456789012345", "123456789012345"},
        // 11 and 14 bytes whose cuts fall inside a character stay ungrouped.
        {"1٢٣٤٥٦", "1٢٣٤٥٦"},
        {"12٣٤٥٦٧89", "12٣٤٥٦٧89"},
        // 11 bytes whose cuts fall between characters are grouped.
        {"123٤567890", "123.٤5.678-90"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatar_documento(c.digitos), c.documento) << c.digitos;
    }
}

// The window and the seal both name a document by its count of digits: only 11 is a CPF and
// only 14 a CNPJ.
TEST(LabelledDocument, NamesTheDocumentByItsCountOfDigits) {
    const struct {
        const char* documento;
        const char* shown;
    } cases[] = {
        {"123.456.789-09", "CPF 123.456.789-09"},
        {"12345678909", "CPF 12345678909"},
        {"12.345.678/0001-95", "CNPJ 12.345.678/0001-95"},
        {"1234567890", "Documento 1234567890"},
        {"123456789012", "Documento 123456789012"},
        {"1", "Documento 1"},
        // Digits other than ASCII's are not counted: formatar_documento leaves them ungrouped.
        {"1٢٣٤٥٦", "Documento 1٢٣٤٥٦"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(labelled_document(c.documento), c.shown) << c.documento;
    }
}

} // namespace
} // namespace chancela
