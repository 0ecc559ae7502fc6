// The request-side pure functions, without a socket: the sign request's JSON and the content
// codings. The socket tests (tests/main) show the same faults as the client sees them.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/content_decoding.hpp"
#include "http/sign_request.hpp"
#include "support/compression.hpp"

namespace chancela::test {
namespace {

TEST(ParseSignRequest, ReadsTheObjectAndTheTwoStringArray) {
    struct Case {
        std::string name;
        std::string body;
        std::string serial, frase;
    };
    const std::vector<Case> cases = {
        {"object", R"({"serial":"AB12","frase":"desafio"})", "AB12", "desafio"},
        {"keys in any order, others skipped", R"({"x":[1,{"serial":2}],"frase":"f","serial":"s"})",
         "s", "f"},
        {"array of two strings", R"(["AB12","desafio"])", "AB12", "desafio"},
        {"escapes decoded", R"({"serial":"\u00e7","frase":"a\/b\n"})", "ç", "a/b\n"},
        {"white space around", " \n{\"serial\":\"s\",\"frase\":\"\"}\t", "s", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = http::parse_sign_request(c.body);
        ASSERT_TRUE(request.has_value()) << request.error();
        EXPECT_EQ(request->serial, c.serial);
        EXPECT_EQ(request->frase, c.frase);
    }
}

TEST(ParseSignRequest, NamesTheFaultAndWhereItIs) {
    struct Case {
        std::string name;
        std::string body;
        std::string contains;
    };
    const std::vector<Case> cases = {
        {"missing frase", R"({"serial":"s"})", "missing field `frase` at line 1 column 14"},
        {"missing serial", R"({"frase":"f"})", "missing field `serial`"},
        {"repeated key", R"({"serial":"a","frase":"b","serial":"c"})", "duplicate field `serial`"},
        {"number for a string", R"({"serial":12,"frase":"b"})", "expected a string"},
        {"array of one", R"(["s"])", "2"},
        {"array of three", R"(["a","b","c"])", "2"},
        {"second line", "{\"serial\":\"s\",\n\"frase\":1}", "line 2"},
        {"empty", "", ""},
        {"trailing garbage", R"({"serial":"s","frase":"f"}x)", ""},
        {"two documents", R"({"serial":"s","frase":"f"}{"serial":"s","frase":"f"})", ""},
        {"invalid UTF-8", "{\"serial\":\"\xff\",\"frase\":\"f\"}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = http::parse_sign_request(c.body);
        ASSERT_FALSE(request.has_value());
        EXPECT_NE(request.error().find(c.contains), std::string::npos) << request.error();
    }
}

// Taking the body gives what parsing a view of it gives, success or fault alike; a frase that
// stands in the body unescaped keeps the body's buffer.
TEST(ParseSignRequest, TakingTheBodyReadsItTheSameWay) {
    const std::vector<std::string> bodies = {
        R"({"serial":"AB12","frase":"desafio"})",
        R"({"frase":"primeiro","x":{"frase":"outro"},"serial":"s"})",
        R"(["AB12","desafio"])",
        R"({"serial":"s","frase":"a\/b\n"})",
        R"({"serial":"s","frase":""})",
        R"({"serial":"s","frase":"\u00e7 depois do escape"})",
        " \n{\"serial\":\"s\",\"frase\":\"f\"}\t",
        R"({"serial":"s","frase":"b","frase":"c"})",
        R"({"serial":"s","frase":12})",
        R"(["a","b","c"])",
        R"({"serial":"s","frase":"f"}x)",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const auto viewed = http::parse_sign_request(body);
        const auto taken = http::take_sign_request(body);
        ASSERT_EQ(taken.has_value(), viewed.has_value());
        if (viewed) {
            EXPECT_EQ(taken->serial, viewed->serial);
            EXPECT_EQ(taken->frase, viewed->frase);
        } else {
            EXPECT_EQ(taken.error(), viewed.error());
        }
    }

    std::string large = R"({"serial":"4A3F01","frase":")" + std::string(1 << 20, 'Q') + "\"}";
    const auto buffer = reinterpret_cast<std::uintptr_t>(large.data());
    const auto taken = http::take_sign_request(std::move(large));
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->serial, "4A3F01");
    EXPECT_EQ(taken->frase, std::string(1 << 20, 'Q'));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(taken->frase.data()), buffer);
}

// The request of /sign_pdf reads every body as a signing request does, the document where the
// frase stands; members it does not name change nothing.
TEST(TakePdfRequest, ReadsWhatASigningRequestReadsAndIgnoresOtherMembers) {
    const std::vector<std::string> bodies = {
        R"({"serial":"4A3F01","frase":"JVBERi0="})",
        R"(["4A3F01","JVBERi0="])",
        R"({"perfil":"PAdES-B-B","serial":"s","aparencia":{"pagina":1,"frase":"x"},"frase":"f"})",
        R"({"serial":"s","frase":"f","aparencia":{"pagina":1,"lista":[{"serial":"y","perfil":3}]}})",
        R"({"serial":"s","frase":"a\/b"})",
        R"({"serial":"s"})",
        R"({"serial":"s","frase":"b","frase":"c"})",
        R"({"serial":"s","frase":12})",
        R"(["a","b","c"])",
        R"({"serial":"s","frase":"f"}x)",
        "",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const auto signing = http::take_sign_request(body);
        const auto pdf = http::take_pdf_request(body);
        ASSERT_EQ(pdf.has_value(), signing.has_value());
        if (signing) {
            EXPECT_EQ(pdf->serial, signing->serial);
            EXPECT_EQ(pdf->pdf_base64, signing->frase);
        } else {
            EXPECT_EQ(pdf.error().kind, http::PdfRequestFault::Kind::malformed);
            EXPECT_EQ(pdf.error().text, signing.error());
        }
    }

    // The document stays in the body's buffer: a file of some MiB is not copied.
    std::string large =
        R"({"serial":"s","perfil":"AD-RT","frase":")" + std::string(1 << 20, 'Q') + "\"}";
    const auto buffer = reinterpret_cast<std::uintptr_t>(large.data());
    const auto taken = http::take_pdf_request(std::move(large));
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->pdf_base64, std::string(1 << 20, 'Q'));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(taken->pdf_base64.data()), buffer);
}

TEST(TakePdfRequest, ReadsTheProfileByItsExactNameAndRefusesAnyOtherValue) {
    const std::string refused =
        R"(Perfil de assinatura inválido: "perfil" deve ser "PAdES-B-B", "PAdES-B-T", "AD-RB" ou )"
        R"("AD-RT" (sem "perfil", a assinatura padrão))";
    const struct {
        std::string perfil; // the member's JSON value; empty: no member
        std::optional<SignatureProfile> profile;
        std::string error;
    } cases[] = {
        {"", std::nullopt, ""},
        {R"("PAdES-B-B")", SignatureProfile::pades_b_b, ""},
        {R"("PAdES-B-T")", SignatureProfile::pades_b_t, ""},
        {R"("AD-RB")", SignatureProfile::ad_rb, ""},
        {R"("AD-\u0052T")", SignatureProfile::ad_rt, ""}, // escapes are read as the text
        {R"("pades-b-b")", std::nullopt, refused},
        {R"("AD-RT ")", std::nullopt, refused},
        {R"("")", std::nullopt, refused},
        {"null", std::nullopt, refused},
        {"1", std::nullopt, refused},
        {R"(["AD-RT"])", std::nullopt, refused},
        {R"({"perfil":"AD-RT"})", std::nullopt, refused},
        {R"("AD-RT","perfil":"AD-RB")", std::nullopt,
         "duplicate field `perfil` at line 1 column 51"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.perfil);
        const std::string body = R"({"serial":"s","frase":"f")" +
                                 (c.perfil.empty() ? "" : R"(,"perfil":)" + c.perfil) + "}";
        const auto request = http::take_pdf_request(body);
        if (!c.error.empty()) {
            ASSERT_FALSE(request);
            EXPECT_EQ(request.error().kind, c.error.starts_with("duplicate")
                                                ? http::PdfRequestFault::Kind::malformed
                                                : http::PdfRequestFault::Kind::option_refused);
            EXPECT_EQ(request.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(request) << request.error().text;
        EXPECT_EQ(request->perfil, c.profile);
        EXPECT_EQ(request->pdf_base64, "f");
    }
}

TEST(TakePdfRequest, ReadsWhereTheSealGoesAndRefusesWhatIsNoPlace) {
    const std::string usage =
        R"(. "aparencia" é {"pagina": n}, com n = 1 para a primeira página e -1 para a última, )"
        R"(e, se quiser, "retangulo": [x1, y1, x2, y2] em pontos nas coordenadas da página)";
    const std::string no_page = R"("pagina" deve ser um número inteiro diferente de 0)";
    const std::string no_rectangle = R"("retangulo" deve ser uma lista de quatro números)";
    using Corners = std::array<double, 4>;
    const struct {
        std::string aparencia; // the member's JSON value; empty: no member
        std::optional<SealPlacement> placement;
        std::string why; // empty: no fault
    } cases[] = {
        {"", std::nullopt, ""},
        {R"({"pagina":1})", SealPlacement{1, std::nullopt}, ""},
        {R"({"pagina":-1,"retangulo":[10,20,30.5,-40],"cor":"azul"})",
         SealPlacement{-1, Corners{10, 20, 30.5, -40}}, ""},
        {R"({"pagina":3,"retangulo":[0,0,1e2,5E1]})", SealPlacement{3, Corners{0, 0, 100, 50}}, ""},
        {R"({"pagina":0})", std::nullopt, no_page},
        {R"({"pagina":"1"})", std::nullopt, no_page},
        {R"({"pagina":1.0})", std::nullopt, no_page},
        {R"({"pagina":18446744073709551615})", std::nullopt, no_page},
        {R"({})", std::nullopt, R"(falta "pagina")"},
        {R"({"pagina":1,"retangulo":[1,2,3]})", std::nullopt, no_rectangle},
        {R"({"pagina":1,"retangulo":[1,2,3,"4"]})", std::nullopt, no_rectangle},
        {R"({"pagina":1,"retangulo":[1,2,3,4,5]})", std::nullopt, no_rectangle},
        {R"({"pagina":1,"retangulo":{"x":1}})", std::nullopt, no_rectangle},
        {"1", std::nullopt, "o valor não é um objeto"},
        {"null", std::nullopt, "o valor não é um objeto"},
        {R"([{"pagina":1}])", std::nullopt, "o valor não é um objeto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aparencia);
        const std::string body = R"({"serial":"s","frase":"f")" +
                                 (c.aparencia.empty() ? "" : R"(,"aparencia":)" + c.aparencia) +
                                 "}";
        const auto request = http::take_pdf_request(body);
        if (!c.why.empty()) {
            ASSERT_FALSE(request);
            EXPECT_EQ(request.error().kind, http::PdfRequestFault::Kind::option_refused);
            EXPECT_EQ(request.error().text, "Aparência inválida: " + c.why + usage);
            continue;
        }
        ASSERT_TRUE(request) << request.error().text;
        ASSERT_EQ(request->aparencia.has_value(), c.placement.has_value());
        if (c.placement) {
            EXPECT_EQ(request->aparencia->page, c.placement->page);
            EXPECT_EQ(request->aparencia->rectangle, c.placement->rectangle);
        }
    }
}

// A key twice inside an option's value is a body fault, as a repeated member is: readers
// disagree on which of the two counts.
TEST(TakePdfRequest, RefusesAKeyTwiceInsideAnOption) {
    const struct {
        std::string option;
        std::string error; // empty: taken
    } cases[] = {
        {R"("aparencia":{"pagina":1,"pagina":-1})", "duplicate field `pagina` at line 1 column 58"},
        {R"("aparencia":{"pagina":1,"retangulo":[0,0,9,9],"retangulo":[1,1,2,2]})",
         "duplicate field `retangulo` at line 1 column 83"},
        {R"("aparencia":{"pagina":1,"cor":{"a":1,"a":2}})",
         "duplicate field `a` at line 1 column 66"},
        {R"("aparencia":{"pagin\u0061":1,"pagina":2})",
         "duplicate field `pagina` at line 1 column 63"},
        {R"("perfil":{"x":1,"x":1})", "duplicate field `x` at line 1 column 45"},
        // A key of the caller's is named short and on one line.
        {R"("perfil":{"a\nb":1,"a\nb":1})", "duplicate field `a?b` at line 1 column 51"},
        {R"("perfil":{")" + std::string(70, 'k') + R"(":1,")" + std::string(70, 'k') + R"(":1})",
         "duplicate field `" + std::string(64, 'k') + "…` at line 1 column 183"},
        // The same key in two objects of one value is no repetition.
        {R"("aparencia":{"pagina":1,"cor":{"pagina":2},"borda":{"pagina":3}})", ""},
        {R"("aparencia":{"pagina":1,"lista":[{"a":1},{"a":2}]})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const auto request =
            http::take_pdf_request(R"({"serial":"s","frase":"f",)" + c.option + "}");
        if (c.error.empty()) {
            ASSERT_TRUE(request) << request.error().text;
            EXPECT_TRUE(request->aparencia.has_value());
        } else {
            ASSERT_FALSE(request);
            EXPECT_EQ(request.error().kind, http::PdfRequestFault::Kind::malformed);
            EXPECT_EQ(request.error().text, c.error);
        }
    }
}

TEST(DecodeContent, UndoesEachCodingFromTheLastToTheFirst) {
    const std::string body(5000, 'a');
    struct Case {
        std::string name;
        std::string encoding;
        std::string coded;
    };
    const std::vector<Case> cases = {
        {"gzip", "gzip", gzip(body)},
        {"x-gzip in capitals", "X-GZIP", gzip(body)},
        {"br", "br", brotli(body)},
        {"zstd", "zstd", zstd(body)},
        {"gzip, then br", "gzip, br", brotli(gzip(body))},
        {"br, then gzip, blanks around", " br ,\tgzip ", gzip(brotli(body))},
        {"gzip members end to end", "gzip", gzip(body.substr(0, 100)) + gzip(body.substr(100))},
        {"identity", "identity", body},
        {"unknown coding passed through", "compress", body},
        {"no coding", "", body},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = http::decode_content(c.encoding, c.coded, 10'000);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().description;
        EXPECT_EQ(*decoded, body);
    }
}

TEST(DecodeContent, RefusesGrowthPastTheLimitAndDamagedStreams) {
    using Kind = http::DecodeFault::Kind;
    const std::string body(5000, 'a');
    struct Case {
        std::string name;
        std::string encoding;
        std::string coded;
        std::size_t limit;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"gzip past the limit", "gzip", gzip(body), 4999, Kind::too_large},
        {"br past the limit", "br", brotli(body), 4999, Kind::too_large},
        {"zstd past the limit", "zstd", zstd(body), 4999, Kind::too_large},
        {"not gzip", "gzip", "not gzip at all", 10'000, Kind::corrupt},
        {"gzip cut short", "gzip", gzip(body).substr(0, 10), 10'000, Kind::corrupt},
        {"bytes after the gzip stream", "gzip", gzip(body) + "xyz", 10'000, Kind::corrupt},
        {"bytes after the br stream", "br", brotli(body) + "xyz", 10'000, Kind::corrupt},
        {"zstd cut short", "zstd", zstd(body).substr(0, 8), 10'000, Kind::corrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = http::decode_content(c.encoding, c.coded, c.limit);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind, c.kind) << decoded.error().description;
    }
    EXPECT_TRUE(http::decode_content("gzip", gzip(body), 5000).has_value()); // exactly the limit
}

} // namespace
} // namespace chancela::test
