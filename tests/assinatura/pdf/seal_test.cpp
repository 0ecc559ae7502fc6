/*
 * Checks the words of a signature seal and the way they are drawn. Signing facts become lines of
 * UTF-8 text, which are converted to WinAnsi, measured in Helvetica and fitted to a box by
 * choosing a font size and breaking lines. The last test looks for the frame, font and text
 * operators in the resulting page content. No test needs a PDF document or a key.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assinatura/pdf/seal.hpp"

namespace chancela::pdf {
namespace {

using namespace std::chrono;

// 2026-12-17 12:34:56 UTC.
const system_clock::time_point noon = sys_days(year(2026) / 12 / 17) + 12h + 34min + 56s;

TEST(Seal, SaysWhoSignedWhenAndInWhichProfile) {
    struct Case {
        SealText text;
        std::vector<std::string> lines;
    };
    // The fourth field is added to the UTC instant and also printed: 12:34:56 with -3h reads
    // 09:34:56 -03:00. In the last case 23:34:56 plus 5h30 passes midnight and reads 05:04:56 on
    // the 18th. An empty identifier or an absent profile drops its line.
    const Case cases[] = {
        {{"JOSÉ DA SILVA", "123.456.789-09", noon, -3h, std::nullopt},
         {"JOSÉ DA SILVA", "CPF 123.456.789-09",
          "Assinado digitalmente em 17/12/2026 09:34:56 -03:00"}},
        {{"EMPRESA LTDA", "12.345.678/0001-95", noon, 0s, SignatureProfile::ad_rt},
         {"EMPRESA LTDA", "CNPJ 12.345.678/0001-95",
          "Assinado digitalmente em 17/12/2026 12:34:56 +00:00", "Perfil AD-RT"}},
        // Past midnight in a zone east of UTC, with minutes in its offset.
        {{"FULANO", "", noon + 11h, 5h + 30min, SignatureProfile::pades_b_b},
         {"FULANO", "Assinado digitalmente em 18/12/2026 05:04:56 +05:30", "Perfil PAdES-B-B"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(seal_lines(c.text), c.lines);
    }
}

TEST(Seal, WritesWinAnsiAndMeasuresHelvetica) {
    EXPECT_EQ(win_ansi("JOSÉ AÇÃO €—ü"), "JOS\xC9 A\xC7\xC3O \x80\x97\xFC");
    // What WinAnsiEncoding lacks, and bytes that are no UTF-8, become '?'.
    EXPECT_EQ(win_ansi("Łódź 漢 \xFF"), "?\xF3"
                                        "d? ? ?");
    EXPECT_DOUBLE_EQ(helvetica_width("A", 10), 6.67);
    // Widths are thousandths of the font size: W 944, i 222 and the space 278 add up to 1.444 at
    // size 1, so a trailing space counts.
    EXPECT_DOUBLE_EQ(helvetica_width("Wi ", 1), (944 + 222 + 278) / 1000.0);
    EXPECT_DOUBLE_EQ(helvetica_width(win_ansi("É"), 1), 0.667);
}

TEST(Seal, EveryLineStaysInsideTheBox) {
    const std::string long_name =
        "MARIA DA CONCEIÇÃO DOS SANTOS PEREIRA DE ALBUQUERQUE CAVALCANTI NASCIMENTO";
    const std::vector<std::string> lines{long_name, "CPF 123.456.789-09",
                                         "Assinado digitalmente em 17/12/2026 09:34:56 -03:00",
                                         "Perfil AD-RT"};
    struct Box {
        double width, height;
        bool broken; // the name must be broken into lines
    };
    for (const Box box : {Box{400, 80, false}, Box{242, 52, true}, Box{120, 90, true},
                          Box{60, 200, true}, Box{30, 8, false}}) {
        SCOPED_TRACE(std::to_string(box.width) + " x " + std::to_string(box.height));
        const SealLayout layout = lay_out(lines, box.width, box.height);
        EXPECT_LE(layout.size, 10);
        EXPECT_GT(layout.size, 0);
        // A line takes 1.2 times the font size, so four lines at size 10 need 48 points; a box 8
        // points high holds them only at about 1.67 or less.
        EXPECT_LE(static_cast<double>(layout.lines.size()) * 1.2 * layout.size, box.height + 1e-9);
        for (const std::string& line : layout.lines) {
            EXPECT_LE(helvetica_width(line, layout.size), box.width + 1e-9) << line;
        }
        EXPECT_EQ(layout.lines.size() > lines.size(), box.broken);
        // Nothing is lost: the words come out in order.
        std::string joined;
        // Joining with single spaces gives back the input only if each break falls at a space and
        // drops it; a word cut in two would gain one.
        for (const std::string& line : layout.lines) {
            joined += (joined.empty() ? "" : " ") + line;
        }
        std::string expected;
        for (const std::string& line : lines) {
            expected += (expected.empty() ? "" : " ") + win_ansi(line);
        }
        EXPECT_EQ(joined, expected);
    }
    // Short lines keep the largest size.
    EXPECT_EQ(lay_out({"A", "B"}, 200, 60).size, 10);
}

TEST(Seal, DrawsAFrameAndTheLinesInOneFont) {
    const std::string content = seal_content({"JOSÉ (PAI)", "CPF 1"}, 200, 60);
    EXPECT_NE(content.find(" re S\n"), std::string::npos) << content;
    EXPECT_NE(content.find("/Helv 10 Tf\n"), std::string::npos) << content;
    // É is byte C9 in WinAnsi, octal 311. The name's own parentheses are escaped because bare ones
    // delimit a PDF string, and T* moves to the next line.
    EXPECT_NE(content.find("(JOS\\311 \\(PAI\\)) Tj\nT*\n(CPF 1) Tj\n"), std::string::npos)
        << content;
    EXPECT_TRUE(content.starts_with("q\n") && content.ends_with("ET\nQ\n")) << content;
}

} // namespace
} // namespace chancela::pdf
