#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comum/digest.hpp"
#include "comum/log_text.hpp"

namespace chancela::test {
namespace {

TEST(LogText, EscapesWhatCouldEndALineOrDriveATerminal) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"Frase recebida : olá, 1 € e 𝄞", "Frase recebida : olá, 1 € e 𝄞"},
        {"x\n2099-01-01T00:00:00.000Z chancela encerrado",
         "x\\n2099-01-01T00:00:00.000Z chancela encerrado"},
        {"\r\t", "\\r\\t"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[2J\x1b]0;título\x07", "\\x1b[2J\\x1b]0;título\\x07"},
        {"\x7f", "\\x7f"},
        {"\xc2\x85|\xe2\x80\xa8|\xe2\x80\xa9", "\\u0085|\\u2028|\\u2029"},
        // C1 controls other than NEL are shown as themselves: no terminal takes them in UTF-8.
        {"\xc2\x9b", "\xc2\x9b"},
        // Bytes that are no UTF-8: alone, cut short, overlong, a surrogate.
        {"\xff\xfe", "\\xff\\xfe"},
        {"fim\xe2\x80", "fim\\xe2\\x80"},
        {"\xc0\x8a", "\\xc0\\x8a"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        // A backslash stays: the line is for reading, and C:\ paths are common in it.
        {"C:\\Program Files\\x.dll", "C:\\Program Files\\x.dll"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log_text::escaped(c.text), c.shown) << c.text;
    }
}

TEST(LogText, ALongValueIsCutWithItsLengthAndDigest) {
    const std::string whole(log_text::whole_limit, 'A');
    EXPECT_EQ(log_text::bounded(whole), whole);

    const std::string flood(1945600, 'A');
    EXPECT_EQ(log_text::bounded(flood),
              std::string(64, 'A') + "…(1945600 bytes, sha256 " + sha256_hex(flood).value() + ")");

    // The cut never splits a character: "ç" takes two bytes, so 63 bytes of 'a' then "ç" would
    // end at byte 65.
    const std::string accented = std::string(63, 'a') + "ç" + std::string(300, 'b');
    EXPECT_EQ(log_text::bounded(accented), std::string(63, 'a') + "…(" +
                                               std::to_string(accented.size()) + " bytes, sha256 " +
                                               sha256_hex(accented).value() + ")");
}

TEST(LogText, ALogLineIsTheTimeAndTheEscapedTextWithTheBoundedValue) {
    using namespace std::chrono;
    const auto when = sys_days(2026y / December / 17) + 3h + 37min + 5s + 9ms;
    EXPECT_EQ(log_text::line(when, "Serial recebido: ", "0A\n"),
              "2026-12-17T03:37:05.009Z Serial recebido: 0A\\n");
    // The value is cut before it is escaped: 64 line feeds of 300, each shown as "\n".
    const std::string flood(300, '\n');
    std::string shown;
    for (int i = 0; i < 64; ++i) {
        shown += "\\n";
    }
    EXPECT_EQ(log_text::line(when, "Frase recebida : ", flood),
              "2026-12-17T03:37:05.009Z Frase recebida : " + shown + "…(300 bytes, sha256 " +
                  sha256_hex(flood).value() + ")");
}

} // namespace
} // namespace chancela::test
