// The query string of the PDF route's file form, read as a pure function: the options a caller
// may give, and each fault with the text the 400 carries.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "http/pdf_query.hpp"

namespace chancela::test {
namespace {

using Corners = std::array<double, 4>;

const std::string seal_usage =
    R"(. Na consulta, a aparência é "pagina=n", com n = 1 para a primeira página e -1 para a )"
    R"(última, e, se quiser, "retangulo=x1,y1,x2,y2" em pontos nas coordenadas da página)";
const std::string bad_page =
    R"(Aparência inválida: "pagina" deve ser um número inteiro diferente de 0)" + seal_usage;
const std::string bad_rectangle =
    R"(Aparência inválida: "retangulo" deve ser uma lista de quatro números)" + seal_usage;
const std::string bad_profile =
    R"(Perfil de assinatura inválido: "perfil" deve ser "PAdES-B-B", "PAdES-B-T", "AD-RB" ou )"
    R"("AD-RT" (sem "perfil", a assinatura padrão))";

std::string bad_escape(const std::string& name) {
    return "Parâmetro \"" + name +
           R"(" inválido: um "%" não é seguido de dois algarismos hexadecimais)";
}

TEST(ReadPdfQuery, ReadsTheOptionsAsTheJsonBodyMeansThem) {
    const struct {
        std::string target;
        std::string serial;
        std::optional<SignatureProfile> perfil;
        std::optional<SealPlacement> aparencia;
    } cases[] = {
        {"/sign_pdf?serial=A1", "A1", std::nullopt, std::nullopt},
        {"serial=A1", "", std::nullopt, std::nullopt}, // no '?': no query (checked below)
        {"/sign_pdf?serial=A1&perfil=AD-RT&pagina=-1&retangulo=10,20,30.5,-40", "A1",
         SignatureProfile::ad_rt, SealPlacement{-1, Corners{10, 20, 30.5, -40}}},
        {"/sign_pdf?pagina=3&serial=A1&perfil=PAdES-B-B", "A1", SignatureProfile::pades_b_b,
         SealPlacement{3, std::nullopt}},
        // Escapes and '+' decode, in keys as in values.
        {"/sign_pdf?serial=Jo%C3%A3o+da+Silva%2B1", "João da Silva+1", std::nullopt, std::nullopt},
        {"/sign_pdf?%73erial=A1&p%61gina=2&retangulo=0%2C0%2c1e2%2C5E1", "A1", std::nullopt,
         SealPlacement{2, Corners{0, 0, 100, 50}}},
        {"/sign_pdf?serial=A1&perfil=AD%2DRB", "A1", SignatureProfile::ad_rb, std::nullopt},
        {"/sign_pdf?serial=%E2%82%AC#fragmento", "€", std::nullopt, std::nullopt},
        // Bounds of the page are those of the JSON form: 64-bit whole numbers other than 0.
        {"/sign_pdf?serial=A1&pagina=9223372036854775807", "A1", std::nullopt,
         SealPlacement{9223372036854775807, std::nullopt}},
        {"/sign_pdf?serial=A1&pagina=-9223372036854775808", "A1", std::nullopt,
         SealPlacement{-9223372036854775807 - 1, std::nullopt}},
        // Parameters not read are ignored, whatever they hold, "lote" among them.
        {"/sign_pdf?serial=A1&lote=1&lote=x&frase=&&=&cor=%FF&aparencia", "A1", std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto options = http::read_pdf_query(c.target);
        if (c.serial.empty()) {
            ASSERT_FALSE(options);
            EXPECT_EQ(options.error(), R"(Falta o parâmetro "serial" na consulta)");
            continue;
        }
        ASSERT_TRUE(options) << options.error();
        EXPECT_EQ(options->serial, c.serial);
        EXPECT_EQ(options->perfil, c.perfil);
        ASSERT_EQ(options->aparencia.has_value(), c.aparencia.has_value());
        if (c.aparencia) {
            EXPECT_EQ(options->aparencia->page, c.aparencia->page);
            EXPECT_EQ(options->aparencia->rectangle, c.aparencia->rectangle);
        }
    }
}

TEST(ReadPdfQuery, RefusesEachFaultNamingTheParameter) {
    const struct {
        std::string query; // after "/sign_pdf?"
        std::string error;
    } cases[] = {
        {"", R"(Falta o parâmetro "serial" na consulta)"},
        {"perfil=AD-RT&pagina=1", R"(Falta o parâmetro "serial" na consulta)"},
        {"Serial=A1", R"(Falta o parâmetro "serial" na consulta)"},
        {"serial=", R"(Parâmetro "serial" inválido: o valor está vazio)"},
        {"serial", R"(Parâmetro "serial" inválido: o valor está vazio)"},
        // A parameter read stands once, however its key is written.
        {"serial=A1&serial=A1", R"(Parâmetro "serial" repetido: cada um vale uma só vez)"},
        {"serial=A1&pagina=1&p%61gina=1",
         R"(Parâmetro "pagina" repetido: cada um vale uma só vez)"},
        {"serial=A1&perfil=&perfil=AD-RT",
         R"(Parâmetro "perfil" repetido: cada um vale uma só vez)"},
        // Escapes: a '%' without two hexadecimal digits, in a value or a key, read or not.
        {"serial=A%1", bad_escape("serial")},
        {"serial=A1&retangulo=1%2", bad_escape("retangulo")},
        {"serial=A1&cor=%zz", bad_escape("cor")},
        {"serial=A1&c%r=1", bad_escape("c%r")},
        // A key of the caller's is shown short and on one line, without bytes of no character.
        {"serial=A1&a%0Ab%FF=%", bad_escape("a?b?")},
        {"serial=A1&" + std::string(70, 'k') + "=%", bad_escape(std::string(64, 'k') + "…")},
        {"serial=A1&" + std::string(63, 'k') + "%C3%A3=%", bad_escape(std::string(63, 'k') + "…")},
        // Values read must be UTF-8 once decoded.
        {"serial=%FF", R"(Parâmetro "serial" inválido: o valor não é texto UTF-8)"},
        {"serial=%C3", R"(Parâmetro "serial" inválido: o valor não é texto UTF-8)"},
        {"serial=%ED%A0%80", R"(Parâmetro "serial" inválido: o valor não é texto UTF-8)"},
        {"serial=A1&perfil=%C0%AF", R"(Parâmetro "perfil" inválido: o valor não é texto UTF-8)"},
        // The profile, by its exact name.
        {"serial=A1&perfil=", bad_profile},
        {"serial=A1&perfil=pades-b-b", bad_profile},
        {"serial=A1&perfil=AD-RT+", bad_profile},
        // The page: a whole number other than 0, written plainly.
        {"serial=A1&pagina=0", bad_page},
        {"serial=A1&pagina=-0", bad_page},
        {"serial=A1&pagina=", bad_page},
        {"serial=A1&pagina=1.0", bad_page},
        {"serial=A1&pagina=1e2", bad_page},
        {"serial=A1&pagina=%2B1", bad_page},
        {"serial=A1&pagina=+1", bad_page},
        {"serial=A1&pagina=1+", bad_page},
        {"serial=A1&pagina=0x10", bad_page},
        {"serial=A1&pagina=um", bad_page},
        {"serial=A1&pagina=9223372036854775808", bad_page},
        {"serial=A1&pagina=-9223372036854775809", bad_page},
        {"serial=A1&pagina=99999999999999999999999999", bad_page},
        // The rectangle: four finite numbers separated by commas, without blanks, with a page.
        {"serial=A1&retangulo=0,0,10,10", R"(Aparência inválida: falta "pagina")" + seal_usage},
        {"serial=A1&pagina=1&retangulo=", bad_rectangle},
        {"serial=A1&pagina=1&retangulo=1,2,3", bad_rectangle},
        {"serial=A1&pagina=1&retangulo=1,2,3,4,5", bad_rectangle},
        {"serial=A1&pagina=1&retangulo=1,2,3,4,", bad_rectangle},
        {"serial=A1&pagina=1&retangulo=1,,3,4", bad_rectangle},
        {"serial=A1&pagina=1&retangulo=1,+2,3,4", bad_rectangle},
        {"serial=A1&pagina=1&retangulo=1;2;3;4", bad_rectangle},
        {"serial=A1&pagina=1&retangulo=%5B1,2,3,4%5D", bad_rectangle},
        {"serial=A1&pagina=1&retangulo=nan,0,1,1", bad_rectangle},
        {"serial=A1&pagina=1&retangulo=0,inf,1,1", bad_rectangle},
        {"serial=A1&pagina=1&retangulo=0,0,-infinity,1", bad_rectangle},
        {"serial=A1&pagina=1&retangulo=0,0,1,1e400", bad_rectangle},
        {"serial=A1&pagina=1&retangulo=0,0,1,0x10", bad_rectangle},
        // The first fault in the order serial, perfil, pagina, retangulo is the one named.
        {"retangulo=x&pagina=0&perfil=x&serial=",
         R"(Parâmetro "serial" inválido: o valor está vazio)"},
        {"retangulo=x&pagina=0&perfil=x&serial=A1", bad_profile},
        {"retangulo=x&pagina=0&serial=A1", bad_page},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto options = http::read_pdf_query("/sign_pdf?" + c.query);
        ASSERT_FALSE(options);
        EXPECT_EQ(options.error(), c.error);
    }
}

} // namespace
} // namespace chancela::test
