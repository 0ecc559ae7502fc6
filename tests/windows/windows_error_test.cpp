#include <cstdint>
#include <regex>
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "assinatura/windows/windows.hpp"

// texto_erro_windows against the system's FormatMessageW. The wording is the system's (Wine's
// differs from Windows'): only the form is checked.
namespace chancela::test {
namespace {

TEST(WindowsErrorText, IsTheMessageAndTheHresultOrTheCodeAlone) {
    struct Case {
        DWORD error;
        std::string code;
        bool has_message;
    };
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, "0x80070005", true}, // a Win32 code becomes its HRESULT
        {ERROR_FILE_NOT_FOUND, "0x80070002", true},
        {static_cast<DWORD>(E_OUTOFMEMORY), "0x8007000E", true}, // an HRESULT stays as it is
        {0xE0FF1234u, "0xE0FF1234", false}, // a code the system has no text for
    };
    for (const Case& c : cases) {
        SetLastError(c.error);
        const std::string text = texto_erro_windows();
        if (c.has_message) {
            // One line of text, trimmed, then a blank and the code in parentheses.
            const std::regex form("[^\\s](.*[^\\s])? \\(" + c.code + "\\)");
            EXPECT_TRUE(std::regex_match(text, form)) << text;
            EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, c.code);
        }
    }
}

} // namespace
} // namespace chancela::test
