#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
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

// Page 1 as pdftotext shows it: the size of the part readers show (-cropbox: the crop box) after
// the page's /Rotate, and the words on it, each with its box in those coordinates from the top
// left, in the order pdftotext reads them.
struct ShownPage {
    double width = 0, height = 0;
    std::vector<std::pair<std::string, Box>> words;

    // The first word `text`, if any.
    std::optional<Box> word(const std::string& text) const {
        for (const auto& [found, box] : words) {
            if (found == text) {
                return box;
            }
        }
        return std::nullopt;
    }
};

class SealRendering : public ::testing::Test {
protected:
    // Signs `posted` with a seal where `placement` puts it; the signed file's path.
    std::filesystem::path signed_with_seal(const std::string& posted,
                                           const SealPlacement& placement) {
        auto document = pdf::load_pdf_for_signing(base64::encode(posted));
        EXPECT_TRUE(document) << document.error();
        if (!document) {
            return {};
        }
        pdf::SigningOptions options;
        options.seal = placement;
        std::expected<pdf::SignedFile, std::string> signed_pdf = std::unexpected("not run");
        (void)stderr_of([&] {
            signed_pdf = pdf::sign_pdf_document(*document, corpus_signer().signer(),
                                                corpus_signer().certificate, options);
        });
        EXPECT_TRUE(signed_pdf) << signed_pdf.error();
        if (!signed_pdf) {
            return {};
        }
        const auto path = dir_.path() / ("signed-" + std::to_string(++files_) + ".pdf");
        write_file(path, *base64::decode(signed_pdf->base64));
        return path;
    }

    static ShownPage shown(const std::filesystem::path& pdf) {
        const auto [status, xhtml] = output_of(
            "/usr/bin/pdftotext", {"-bbox", "-cropbox", "-f", "1", "-l", "1", pdf.string(), "-"});
        EXPECT_EQ(status, 0);
        ShownPage page;
        std::smatch found;
        if (std::regex_search(xhtml, found,
                              std::regex(R"re(<page width="([0-9.]+)" height="([0-9.]+)">)re"))) {
            page.width = std::stod(found[1]);
            page.height = std::stod(found[2]);
        }
        const std::regex words(R"re(<word xMin="([-0-9.]+)" yMin="([-0-9.]+)" )re"
                               R"re(xMax="([-0-9.]+)" yMax="([-0-9.]+)">([^<]*)</word>)re");
        for (auto at = std::sregex_iterator(xhtml.begin(), xhtml.end(), words);
             at != std::sregex_iterator(); ++at) {
            page.words.emplace_back((*at)[5], Box{std::stod((*at)[1]), std::stod((*at)[2]),
                                                  std::stod((*at)[3]), std::stod((*at)[4])});
        }
        return page;
    }

    TempDir dir_;
    int files_ = 0;
};

// A page whose crop box shows only its upper right part: the seal, placed by the service or
// asked for inside that part, is drawn where readers show the page.
TEST_F(SealRendering, TheSealShowsInsideAPageCroppedSmallerThanItsMedia) {
    const std::string posted = file_of(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /CropBox [200 200 595 842] >>"});
    const auto original = dir_.path() / "original.pdf";
    write_file(original, std::vector<std::uint8_t>(posted.begin(), posted.end()));
    const auto unsigned_page =
        output_of("/usr/bin/pdftoppm", {"-gray", "-r", "36", original.string()}).second;

    for (const std::optional<std::array<double, 4>> asked :
         {std::optional<std::array<double, 4>>(),
          std::optional(std::array{210.0, 700.0, 500.0, 780.0})}) {
        SCOPED_TRACE(asked ? "asked for" : "the service's own");
        const auto path = signed_with_seal(posted, {1, asked});
        ASSERT_FALSE(path.empty());

        const ShownPage page = shown(path);
        EXPECT_DOUBLE_EQ(page.width, 395);
        EXPECT_DOUBLE_EQ(page.height, 642);
        const auto word = page.word("Assinado");
        ASSERT_TRUE(word.has_value()) << "the seal's text is not on the page";
        EXPECT_GE(word->x_min, 0);
        EXPECT_GE(word->y_min, 0);
        EXPECT_LE(word->x_max, page.width);
        EXPECT_LE(word->y_max, page.height);
        EXPECT_NE(output_of("/usr/bin/pdftoppm", {"-gray", "-r", "36", path.string()}).second,
                  unsigned_page)
            << "the page renders as it did unsigned";
    }
}

// Whatever the page's /Rotate, the seal reads left to right on the page as readers show it, line
// under line, inside its rectangle as the turned page shows it, and looks as it does on a page
// that is not turned. Every case shows a 250 by 60 point seal: the service's own, 36 points from
// the shown page's left and bottom edges, or a rectangle asked for in the page's own coordinates,
// which turns with the page (a quarter turn clockwise puts the page's left edge at the top).
TEST_F(SealRendering, TheSealReadsUprightOnATurnedPage) {
    struct Case {
        std::string page; // the page's own keys
        std::optional<std::array<double, 4>> asked;
        Box seal; // where the seal shows, from the shown page's top left
    };
    // 400 by 600 points: 400 wide and 600 high as shown, or 600 wide and 400 high when turned a
    // quarter.
    const std::string sheet = "/MediaBox [0 0 400 600]";
    const Case cases[] = {
        {sheet, std::nullopt, {36, 504, 286, 564}},
        {sheet + " /Rotate 90", std::nullopt, {36, 304, 286, 364}},
        {sheet + " /Rotate 180", std::nullopt, {36, 504, 286, 564}},
        {sheet + " /Rotate 270", std::nullopt, {36, 304, 286, 364}},
        {sheet + " /Rotate -90", std::nullopt, {36, 304, 286, 364}},
        {sheet + " /Rotate 450", std::nullopt, {36, 304, 286, 364}},
        // A media box away from the origin.
        {"/MediaBox [50 100 450 700] /Rotate 270", std::nullopt, {36, 304, 286, 364}},
        // Asked for: x 100..160 and y 50..300 of the page.
        {sheet + " /Rotate 90", std::array{100.0, 50.0, 160.0, 300.0}, {50, 100, 300, 160}},
        {sheet + " /Rotate 270", std::array{100.0, 50.0, 160.0, 300.0}, {300, 240, 550, 300}},
        // Asked for: x 100..350 and y 200..260 of the page.
        {sheet + " /Rotate 180", std::array{100.0, 200.0, 350.0, 260.0}, {50, 200, 300, 260}},
    };
    // The words every seal shows the same way: the name, and the start of the signing time's
    // line (its date and time differ from one signature to the next).
    const std::vector<std::vector<std::string>> lines{{"FULANO", "DE", "TAL"},
                                                      {"Assinado", "digitalmente", "em"}};
    constexpr double slack = 0.5; // points; pdftotext writes boxes to a few decimals

    // Where each of those words shows inside the seal of the first case, on a page not turned.
    std::map<std::string, Box> upright;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page + (c.asked ? " asked for" : ""));
        const auto path =
            signed_with_seal(file_of({"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R " + c.page + " >>"}),
                             {1, c.asked});
        ASSERT_FALSE(path.empty());
        const ShownPage page = shown(path);
        ASSERT_FALSE(page.words.empty()) << "the seal's text is not on the page";

        // Every word the page shows is the seal's, inside its rectangle.
        for (const auto& [text, box] : page.words) {
            EXPECT_GE(box.x_min, c.seal.x_min - slack) << text;
            EXPECT_GE(box.y_min, c.seal.y_min - slack) << text;
            EXPECT_LE(box.x_max, c.seal.x_max + slack) << text;
            EXPECT_LE(box.y_max, c.seal.y_max + slack) << text;
        }
        std::optional<Box> line_above;
        for (const auto& line : lines) {
            std::optional<Box> before;
            for (const std::string& text : line) {
                const auto box = page.word(text);
                ASSERT_TRUE(box.has_value()) << text << " is not on the page";
                // Upright: a word is wider than high, and the next word of its line stands to its
                // right on the same baseline, the next line below.
                if (text.size() > 3) {
                    EXPECT_GT(box->x_max - box->x_min, box->y_max - box->y_min) << text;
                }
                if (before) {
                    EXPECT_GT(box->x_min, before->x_max) << text;
                    EXPECT_NEAR(box->y_max, before->y_max, slack) << text;
                }
                if (line_above && !before) {
                    EXPECT_GE(box->y_min, line_above->y_max - slack) << text;
                }
                before = box;

                // As on a page not turned: the same place in the seal, the same size.
                const Box inside{box->x_min - c.seal.x_min, box->y_min - c.seal.y_min,
                                 box->x_max - c.seal.x_min, box->y_max - c.seal.y_min};
                const auto [first, added] = upright.emplace(text, inside);
                if (!added) {
                    EXPECT_NEAR(inside.x_min, first->second.x_min, slack) << text;
                    EXPECT_NEAR(inside.y_min, first->second.y_min, slack) << text;
                    EXPECT_NEAR(inside.x_max, first->second.x_max, slack) << text;
                    EXPECT_NEAR(inside.y_max, first->second.y_max, slack) << text;
                }
            }
            line_above = before;
        }
    }
}

} // namespace
} // namespace chancela::test
