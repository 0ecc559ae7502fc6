#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "assinatura/pdf/document.hpp"
#include "comum/base64.hpp"
#include "pdf_test_support.hpp"
#include "support/captured_output.hpp"

namespace chancela::test {
namespace {

std::string b64(std::string_view bytes) {
    return base64::encode(bytes);
}

// The minimal corpus file with `from` replaced by `to` once.
std::string damaged_minimal(std::string_view from, std::string_view to) {
    std::string pdf = text_of(read_file(corpus("minimal.pdf")));
    const auto at = pdf.rfind(from);
    EXPECT_NE(at, std::string::npos) << from;
    return pdf.replace(at, from.size(), to);
}

struct IntakeCase {
    std::string name;
    std::string base64;
    std::string error;
    bool line_printed; // "PDF válido detectado (...)" once the data starts with %PDF
};

TEST(LoadPdfForSigning, RefusesWithTheTextOfTheFirstFailingStep) {
    const std::string minimal = text_of(read_file(corpus("minimal.pdf")));
    const std::string encoded = b64(minimal);
    const std::string decode = "Erro ao decodificar PDF Base64: ";
    const std::string not_pdf = "Os dados decodificados não parecem ser um PDF válido.";
    const std::string load = "Erro ao carregar PDF: ";
    const std::vector<IntakeCase> cases = {
        {"not Base64", "JVBERi0xLjQ*", decode + "Invalid symbol 42, offset 11.", false},
        {"line breaks", encoded.substr(0, 76) + "\r\n" + encoded.substr(76),
         decode + "Invalid symbol 13, offset 76.", false},
        {"missing padding", b64("%PDF-1.").substr(0, 10), decode + "Invalid padding", false},
        {"empty", "", not_pdf, false},
        {"three bytes", b64("%PD"), not_pdf, false},
        {"garbage", b64("<html>not a pdf</html>"), not_pdf, false},
        {"%PDF only", b64("%PDF"), load + "Invalid file trailer", true},
        {"no version", b64("%PDF\nhello\n"), load + "Invalid file trailer", true},
        {"truncated", b64(minimal.substr(0, minimal.size() / 2)), load + "Invalid file trailer",
         true},
        {"broken xref entry", b64(damaged_minimal("0000000015 00000 n", "000000001x 00000 n")),
         load + "Invalid cross-reference table (could not parse xref)", true},
        // qpdf could rebuild this cross-reference, but an update would then point into damage.
        {"startxref off target", b64(damaged_minimal("startxref\n", "startxref\n1")),
         load + "Invalid cross-reference table (could not parse xref)", true},
        // qpdf takes this number from past a comment too, where no check here reads it.
        {"a comment before the startxref number",
         b64(minimal + "startxref %\n" + minimal.substr(minimal.rfind("startxref") + 10)),
         load + "Invalid file trailer", true},
        // qpdf would count every offset from the second header, where the first has no version.
        {"a header past the start", b64("%PDF-x\n%PDF-1.7\n" + minimal.substr(9)),
         load + "Invalid file header", true},
        {"user password", base64_of_file(corpus("user-password.pdf")),
         load + "the supplied password is incorrect", true},
    };
    for (const auto& c : cases) {
        std::expected<pdf::PdfDocument, std::string> loaded = std::unexpected("not run");
        const std::string printed =
            stderr_of([&] { loaded = pdf::load_pdf_for_signing(c.base64); });
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error(), c.error) << c.name;
        EXPECT_EQ(printed.starts_with("PDF válido detectado ("), c.line_printed)
            << c.name << ": " << printed;
    }
}

TEST(LoadPdfForSigning, PrintsTheDecodedSizeAndKeepsTheBytesAsPosted) {
    for (const char* name : {"minimal.pdf", "object-streams.pdf", "encrypted-aes256.pdf"}) {
        const auto bytes = read_file(corpus(name));
        std::expected<pdf::PdfDocument, std::string> loaded = std::unexpected("not run");
        const std::string printed =
            stderr_of([&] { loaded = pdf::load_pdf_for_signing(base64::encode(bytes)); });
        ASSERT_TRUE(loaded) << name << ": " << loaded.error();
        EXPECT_EQ(printed, "PDF válido detectado (" + std::to_string(bytes.size()) + " bytes)\n");
        const auto held = pdf::read_bytes(loaded->source(), 0, bytes.size() + 1);
        ASSERT_TRUE(held) << held.error();
        EXPECT_TRUE(std::ranges::equal(*held, bytes, [](char a, std::uint8_t b) {
            return static_cast<std::uint8_t>(a) == b;
        })) << name;
    }
}

TEST(LoadPdfForSigning, TellsTheKindOfTheLastCrossReferenceSection) {
    const std::vector<std::pair<std::string, pdf::XrefKind>> cases = {
        {"minimal.pdf", pdf::XrefKind::table},
        {"incremental.pdf", pdf::XrefKind::table},
        {"object-streams.pdf", pdf::XrefKind::stream},
    };
    for (const auto& [name, kind] : cases) {
        auto loaded = pdf::load_pdf_for_signing(base64_of_file(corpus(name)));
        ASSERT_TRUE(loaded) << name;
        EXPECT_EQ(loaded->last_xref_kind(), kind) << name;
        const std::string tail = text_of(read_file(corpus(name)));
        const auto startxref = std::stoul(tail.substr(tail.rfind("startxref") + 10));
        EXPECT_EQ(loaded->last_xref_offset(), startxref) << name;
    }
}

// After the last startxref qpdf takes, bytes that only look like one change nothing: the update
// must point where qpdf read the file.
TEST(LoadPdfForSigning, ThePreviousSectionIsTheOneQpdfRead) {
    const std::string minimal = text_of(read_file(corpus("minimal.pdf")));
    const auto startxref = std::stoul(minimal.substr(minimal.rfind("startxref") + 10));
    for (const std::string tail : {"3 startxref740\n", "startxref 12x\n", "startxref\n",
                                   "startxref 12.5\n", "startxref(12)\n"}) {
        auto loaded = pdf::load_pdf_for_signing(b64(minimal + tail));
        ASSERT_TRUE(loaded) << tail << ": " << loaded.error();
        EXPECT_EQ(loaded->last_xref_offset(), startxref) << tail;
    }
}

const std::string no_change_allowed =
    "O documento tem uma assinatura de certificação que não permite alterações (permissão DocMDP "
    "1): uma nova assinatura a invalidaria.";
const std::string invalid_certification =
    "O documento tem uma assinatura de certificação (DocMDP) com estrutura inválida: ";

// A one-page document whose catalog has /Perms `perms` (none when empty) and whose objects 4 on
// are `objects`.
std::string with_perms(const std::string& perms, std::vector<std::string> objects) {
    const std::string catalog = perms.empty() ? "" : " /Perms " + perms;
    objects.insert(objects.begin(), {"<< /Type /Catalog /Pages 2 0 R" + catalog + " >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"});
    return file_of(objects);
}

std::string signature_with(const std::string& reference_entry) {
    return "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached" +
           reference_entry + " >>";
}
std::string docmdp_reference(const std::string& params_entry) {
    return "<< /Type /SigRef /TransformMethod /DocMDP" + params_entry + " >>";
}
std::string params(const std::string& p_entry) {
    return " /TransformParams << /Type /TransformParams" + p_entry + " /V /1.2 >>";
}
// A document certified with signature dictionary 4, whose one reference has /P `p_entry`.
std::string certified(const std::string& p_entry) {
    return with_perms("<< /DocMDP 4 0 R >>",
                      {signature_with(" /Reference [" + docmdp_reference(params(p_entry)) + "]")});
}
// A document certified with signature dictionary 4, whose /Reference entry is `reference_entry`.
std::string certified_with_references(const std::string& reference_entry) {
    return with_perms("<< /DocMDP 4 0 R >>", {signature_with(reference_entry)});
}

struct CertificationCase {
    std::string name;
    std::string file;
    std::string error; // empty: loads; ends with ": ": that text, then qpdf's description
};

TEST(LoadPdfForSigning, RefusesACertificationThatAllowsNoChangeOrCannotBeRead) {
    const std::string field_mdp = "<< /Type /SigRef /TransformMethod /FieldMDP /TransformParams "
                                  "<< /Type /TransformParams /Action /All /V /1.2 >> >>";
    const auto invalid = [](const std::string& what) { return invalid_certification + what; };
    const std::string not_1_to_3 = invalid("/P não é 1, 2 ou 3");
    std::string misplaced = certified(" /P 2");
    misplaced.replace(misplaced.find("4 0 obj"), 7, "9 0 obj"); // object 4's entry leads to 9
    const std::vector<CertificationCase> cases = {
        // Corpus files: certified by a real signature, and one whose objects sit in a stream.
        {"certified P 1", text_of(read_file(corpus("certified-p1.pdf"))), no_change_allowed},
        {"certified P 1 in an object stream",
         text_of(read_file(corpus("certified-p1-object-streams.pdf"))), no_change_allowed},
        {"certified P 2", text_of(read_file(corpus("certified-p2.pdf"))), ""},
        {"certified P 3", text_of(read_file(corpus("certified-p3.pdf"))), ""},
        {"certified without P", text_of(read_file(corpus("certified-no-p.pdf"))), ""},

        // Nothing to check, or a permission that allows a new signature.
        {"no /Perms", with_perms("", {}), ""},
        {"/Perms without /DocMDP", with_perms("<< /UR3 4 0 R >>", {signature_with("")}), ""},
        {"/DocMDP null, as good as absent", with_perms("<< /DocMDP null >>", {}), ""},
        {"/P null, as good as absent", certified(" /P null"), ""},
        {"no /TransformParams",
         certified_with_references(" /Reference [" + docmdp_reference("") + "]"), ""},

        // Permission 1, however it is reached.
        {"P 1", certified(" /P 1"), no_change_allowed},
        {"P 1 after a FieldMDP reference",
         certified_with_references(" /Reference [" + field_mdp + " " +
                                   docmdp_reference(params(" /P 1")) + "]"),
         no_change_allowed},
        {"P 1 through a reference at every step",
         with_perms("5 0 R", {signature_with(" /Reference 6 0 R"), "<< /DocMDP 4 0 R >>", "[7 0 R]",
                              docmdp_reference(" /TransformParams 8 0 R"), "<< /P 9 0 R >>", "1"}),
         no_change_allowed},
        {"P 1 in a /DocMDP held directly",
         with_perms("<< /DocMDP " +
                        signature_with(" /Reference [" + docmdp_reference(params(" /P 1")) + "]") +
                        " >>",
                    {}),
         no_change_allowed},

        // An entry that cannot be read with certainty.
        {"/Perms an array", with_perms("[4 0 R]", {signature_with("")}),
         invalid("/Perms não é um dicionário")},
        {"/Perms leads to nothing", with_perms("9 0 R", {}), invalid("/Perms não é um dicionário")},
        {"/DocMDP leads to nothing", with_perms("<< /DocMDP 9 0 R >>", {}),
         invalid("/DocMDP não leva a um dicionário de assinatura")},
        {"/DocMDP leads to null", with_perms("<< /DocMDP 4 0 R >>", {"null"}),
         invalid("/DocMDP não leva a um dicionário de assinatura")},
        {"/DocMDP a name", with_perms("<< /DocMDP /Sig >>", {}),
         invalid("/DocMDP não leva a um dicionário de assinatura")},
        {"no /Reference", certified_with_references(""),
         invalid("a assinatura não tem um array /Reference")},
        {"/Reference a dictionary",
         certified_with_references(" /Reference " + docmdp_reference(params(" /P 1"))),
         invalid("a assinatura não tem um array /Reference")},
        {"/Reference empty", certified_with_references(" /Reference []"),
         invalid("/Reference não tem uma referência /DocMDP")},
        {"only a FieldMDP reference", certified_with_references(" /Reference [" + field_mdp + "]"),
         invalid("/Reference não tem uma referência /DocMDP")},
        {"/TransformMethod a string",
         certified_with_references(" /Reference [<< /TransformMethod (DocMDP)" + params(" /P 1") +
                                   " >>]"),
         invalid("/Reference não tem uma referência /DocMDP")},
        {"two DocMDP references",
         certified_with_references(" /Reference [" + docmdp_reference(params(" /P 2")) + " " +
                                   docmdp_reference(params(" /P 1")) + "]"),
         invalid("/Reference tem mais de uma referência /DocMDP")},
        {"a reference to nothing beside the DocMDP one",
         certified_with_references(" /Reference [" + docmdp_reference(params(" /P 2")) + " 9 0 R]"),
         invalid("/Reference tem um item que não é um dicionário")},
        {"/TransformParams an array",
         certified_with_references(" /Reference [" + docmdp_reference(" /TransformParams [/P 2]") +
                                   "]"),
         invalid("/TransformParams não é um dicionário")},
        {"P 0", certified(" /P 0"), not_1_to_3},
        {"P 4", certified(" /P 4"), not_1_to_3},
        {"P -1", certified(" /P -1"), not_1_to_3},
        // 2^32 + 1: 1 once cut to 32 bits.
        {"P 4294967297", certified(" /P 4294967297"), not_1_to_3},
        {"P 2.0", certified(" /P 2.0"), not_1_to_3},
        {"P a string", certified(" /P (2)"), not_1_to_3},
        {"P a name", certified(" /P /2"), not_1_to_3},

        // Damage that qpdf reads past or stops at: readers may take the entry otherwise.
        {"P given twice, qpdf keeping the 2", certified(" /P 1 /P 2"), invalid("")},
        {"the signature's entry leads to another object", misplaced,
         invalid("The object id found did not match the requested object")},
    };
    for (const auto& c : cases) {
        const auto loaded = pdf::load_pdf_for_signing(b64(c.file));
        if (c.error.empty()) {
            EXPECT_TRUE(loaded) << c.name << ": " << loaded.error();
        } else if (c.error.ends_with(": ")) {
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_TRUE(loaded.error().starts_with(c.error) &&
                        loaded.error().size() > c.error.size())
                << c.name << ": " << loaded.error();
        } else {
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_EQ(loaded.error(), c.error) << c.name;
        }
    }
}

} // namespace
} // namespace chancela::test
