#include "utils/unicode.hpp"

#include <cstdint>

#include <utf8proc.h>

#include "comum/utf8.hpp"

namespace chancela::unicode {
namespace {

// One step through a UTF-8 text: the character and its length in bytes; a byte that does not
// start a valid character is returned alone, as character -1.
struct Step {
    std::int32_t character;
    std::size_t length;
};

Step next(std::string_view text, std::size_t at) {
    const utf8::Character read = utf8::decode(text, at);
    return {read.valid ? static_cast<std::int32_t>(read.code) : -1, read.length};
}

// Step backwards: the start of the character that ends at `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    if (next(text, start).length != end - start) {
        return end - 1;
    }
    return start;
}

// White_Space: the separators (Zs, Zl, Zp) and the controls TAB, LF, VT, FF, CR and NEL.
bool is_white_space(std::int32_t c) {
    if (c < 0) {
        return false;
    }
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) {
        return true;
    }
    const auto category = utf8proc_category(c);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
           category == UTF8PROC_CATEGORY_ZP;
}

bool is_numeric(std::int32_t c) {
    if (c < 0) {
        return false;
    }
    const auto category = utf8proc_category(c);
    return category == UTF8PROC_CATEGORY_ND || category == UTF8PROC_CATEGORY_NL ||
           category == UTF8PROC_CATEGORY_NO;
}

} // namespace

std::string lowercase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Step step = next(text, at);
        if (step.character < 0) {
            out += text[at];
        } else if (step.character == 0x130) {
            // The one lowercase mapping of more than one character: I with dot above.
            out += "i\u0307";
        } else {
            utf8::append(out, static_cast<char32_t>(utf8proc_tolower(step.character)));
        }
        at += step.length;
    }
    return out;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Step step = next(text, begin);
        if (!is_white_space(step.character)) {
            break;
        }
        begin += step.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previous_start(text, end);
        if (!is_white_space(next(text, start).character)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string numeric_characters(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const Step step = next(text, at);
        if (is_numeric(step.character)) {
            out.append(text.substr(at, step.length));
        }
        at += step.length;
    }
    return out;
}

} // namespace chancela::unicode
