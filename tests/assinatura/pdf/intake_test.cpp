#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "assinatura/pdf/document.hpp"
#include "comum/base64.hpp"
#include "pdf_test_support.hpp"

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
        EXPECT_TRUE(std::ranges::equal(loaded->bytes(), bytes)) << name;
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

} // namespace
} // namespace chancela::test
