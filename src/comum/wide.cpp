#include "comum/wide.hpp"

#include <cstdint>
#include <type_traits>

#include "comum/utf8.hpp"

namespace chancela::wide {
namespace {

constexpr char32_t replacement = 0xFFFD;

bool is_scalar(char32_t c) {
    return c < 0x110000 && (c < 0xD800 || c > 0xDFFF);
}

} // namespace

std::wstring from_utf8(std::string_view text) {
    std::wstring out;
    for (std::size_t at = 0; at < text.size();) {
        const utf8::Character read = utf8::decode(text, at);
        at += read.length;
        const char32_t c = read.valid ? read.code : replacement;
        if constexpr (sizeof(wchar_t) == 2) {
            if (c >= 0x10000) {
                out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
                out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
                continue;
            }
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

std::string to_utf8(std::wstring_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
        if constexpr (sizeof(wchar_t) == 2) {
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                text[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[++i]) - 0xDC00);
            }
        }
        utf8::append(out, is_scalar(c) ? c : replacement);
    }
    return out;
}

} // namespace chancela::wide
