// The XMP reader that tells whether a file says it is PDF/A. The input is a /Metadata stream:
//  - the answer is a claim, no claim, or a refusal whose text says where the XML or its encoding
//    breaks (a byte inside the input, a character no further than its end), in one short line;
//  - the encoding is no part of the answer: a packet read in UTF-8 gives the same answer in
//    UTF-16 LE with a byte order mark and in UTF-32 BE without one (when no declaration names
//    its encoding).

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "assinatura/pdf/xmp.hpp"
#include "check.hpp"
#include "comum/text.hpp"
#include "comum/utf8.hpp"

namespace {

// `text`, valid UTF-8, in UTF-16 LE after a byte order mark, or in UTF-32 BE.
std::string utf16_le(std::string_view text) {
    std::string out = "\xFF\xFE";
    for (std::size_t at = 0; at < text.size();) {
        const auto c = chancela::utf8::decode(text, at);
        at += c.length;
        const auto unit = [&out](char32_t u) {
            out += static_cast<char>(u & 0xFF);
            out += static_cast<char>(u >> 8);
        };
        if (c.code >= 0x10000) {
            unit(0xD800 + ((c.code - 0x10000) >> 10));
            unit(0xDC00 + ((c.code - 0x10000) & 0x3FF));
        } else {
            unit(c.code);
        }
    }
    return out;
}
std::string utf32_be(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto c = chancela::utf8::decode(text, at);
        at += c.length;
        for (int shift = 24; shift >= 0; shift -= 8) {
            out += static_cast<char>((c.code >> shift) & 0xFF);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xmp(reinterpret_cast<const char*>(data), size);
    const auto claim = chancela::pdf::xmp_claims_pdf_a(xmp);
    if (!claim) {
        FUZZ_CHECK(claim.error().size() <= 200, "a refusal of " +
                                                    std::to_string(claim.error().size()) +
                                                    " bytes: " + claim.error());
        static const std::regex encoding("UTF-(8|16|32) inválido no byte ([0-9]+)");
        static const std::regex xml("XML malformado: .* \\(caractere ([0-9]+)\\)");
        std::smatch found;
        if (std::regex_match(claim.error(), found, encoding)) {
            FUZZ_CHECK(std::stoull(found[2]) < size, claim.error());
        } else {
            FUZZ_CHECK(std::regex_match(claim.error(), found, xml), claim.error());
            FUZZ_CHECK(std::stoull(found[1]) <= size + 1, claim.error());
        }
        return 0;
    }
    // Read as UTF-8 (no mark of another encoding, no declaration that names one): the same
    // characters in the other encodings say the same.
    const bool plain_utf8 = size > 0 && data[0] == '<' && (size < 2 || data[1] != 0) &&
                            xmp.find("encoding") == std::string_view::npos;
    if (plain_utf8) {
        for (const std::string& other : {utf16_le(xmp), utf32_be(xmp)}) {
            const auto again = chancela::pdf::xmp_claims_pdf_a(other);
            FUZZ_CHECK(again.has_value() && *again == *claim,
                       chancela::format("read in another encoding: {}",
                                        again ? (*again ? "a claim" : "no claim") : again.error()));
        }
    }
    return 0;
}
