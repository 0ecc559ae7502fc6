#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "assinatura/pdf/sign_document.hpp"
#include "comum/base64.hpp"
#include "comum/seal_placement.hpp"
#include "pdf_test_support.hpp"
#include "support/captured_output.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

// The seal as readers draw it, through poppler's own tools.
namespace chancela::test {
namespace {

// What a program printed on standard output, and its exit status.
std::pair<int, std::string> output_of(const std::string& program,
                                      const std::vector<std::string>& args) {
    ChildProcess child(program, args);
    const auto status = child.wait(std::chrono::seconds(60));
    return {status.value_or(-1), child.out()};
}

struct Box {
    double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

// The page's size and where pdftotext finds `word` on page 1, in the coordinates of the part of
// the page readers show (with -cropbox: the crop box), from the top left.
std::pair<Box, std::optional<Box>> placed(const std::filesystem::path& pdf,
                                          const std::string& word) {
    const auto [status, xhtml] = output_of(
        "/usr/bin/pdftotext", {"-bbox", "-cropbox", "-f", "1", "-l", "1", pdf.string(), "-"});
    EXPECT_EQ(status, 0);
    Box page;
    std::smatch found;
    if (std::regex_search(xhtml, found,
                          std::regex(R"re(<page width="([0-9.]+)" height="([0-9.]+)">)re"))) {
        page.x_max = std::stod(found[1]);
        page.y_max = std::stod(found[2]);
    }
    const std::regex words(R"re(<word xMin="([-0-9.]+)" yMin="([-0-9.]+)" )re"
                           R"re(xMax="([-0-9.]+)" yMax="([-0-9.]+)">([^<]*)</word>)re");
    for (auto at = std::sregex_iterator(xhtml.begin(), xhtml.end(), words);
         at != std::sregex_iterator(); ++at) {
        if ((*at)[5] == word) {
            return {page, Box{std::stod((*at)[1]), std::stod((*at)[2]), std::stod((*at)[3]),
                              std::stod((*at)[4])}};
        }
    }
    return {page, std::nullopt};
}

// A page whose crop box shows only its upper right part: the seal, placed by the service or
// asked for inside that part, is drawn where readers show the page.
TEST(SealRendering, TheSealShowsInsideAPageCroppedSmallerThanItsMedia) {
    TempDir dir;
    const std::string posted = file_of(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /CropBox [200 200 595 842] >>"});
    const auto original = dir.path() / "original.pdf";
    write_file(original, std::vector<std::uint8_t>(posted.begin(), posted.end()));
    const auto unsigned_page =
        output_of("/usr/bin/pdftoppm", {"-gray", "-r", "36", original.string()}).second;

    for (const std::optional<std::array<double, 4>> asked :
         {std::optional<std::array<double, 4>>(),
          std::optional(std::array{210.0, 700.0, 500.0, 780.0})}) {
        SCOPED_TRACE(asked ? "asked for" : "the service's own");
        auto document = pdf::load_pdf_for_signing(base64::encode(posted));
        ASSERT_TRUE(document) << document.error();
        pdf::SigningOptions options;
        options.seal = SealPlacement{1, asked};
        std::expected<pdf::SignedFile, std::string> signed_pdf = std::unexpected("not run");
        (void)stderr_of([&] {
            signed_pdf = pdf::sign_pdf_document(*document, corpus_signer().signer(),
                                                corpus_signer().certificate, options);
        });
        ASSERT_TRUE(signed_pdf) << signed_pdf.error();
        const auto path = dir.path() / "signed.pdf";
        write_file(path, *base64::decode(signed_pdf->base64));

        const auto [page, word] = placed(path, "Assinado");
        EXPECT_DOUBLE_EQ(page.x_max, 395);
        EXPECT_DOUBLE_EQ(page.y_max, 642);
        ASSERT_TRUE(word.has_value()) << "the seal's text is not on the page";
        EXPECT_GE(word->x_min, 0);
        EXPECT_GE(word->y_min, 0);
        EXPECT_LE(word->x_max, page.x_max);
        EXPECT_LE(word->y_max, page.y_max);
        EXPECT_NE(output_of("/usr/bin/pdftoppm", {"-gray", "-r", "36", path.string()}).second,
                  unsigned_page)
            << "the page renders as it did unsigned";
    }
}

} // namespace
} // namespace chancela::test
