// The reply texts built without a JSON tree.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http/replies.hpp"

namespace chancela::test {
namespace {

// Built in place or not, the sign_pdf reply is the text that the general writer makes.
TEST(PdfReply, InPlaceGivesTheSameTextAsTheGeneralWriter) {
    const std::vector<std::string> texts = {
        "",
        "JVBERi0xLjcKJeLjz9MK+/8=",
        "aspas \" e barra \\ dentro",
        std::string("controle \x01\x1f e nulo \0 fim", 24),
        "quebra\nde linha\te tab",
        "acentua\xc3\xa7\xc3\xa3o e DEL \x7f",
        "barra / sem escape",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(http::pdf_reply_in_place(std::string(text)), http::pdf_reply(text)) << text;
    }
}

// Base64 with room beyond it (as the PDF back end leaves it) is framed in its own buffer.
TEST(PdfReply, FramesBase64InItsOwnBuffer) {
    std::string text(1 << 20, 'A');
    text.reserve(text.size() + 64);
    const auto buffer = reinterpret_cast<std::uintptr_t>(text.data());
    const std::string reply = http::pdf_reply_in_place(std::move(text));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(reply.data()), buffer);
    EXPECT_EQ(reply.substr(0, 20), R"({"pdf_assinado":"AAA)");
    EXPECT_EQ(reply.size(), (1u << 20) + 19);
    EXPECT_EQ(reply.substr(reply.size() - 3), "A\"}");
}

} // namespace
} // namespace chancela::test
