#include "assinatura/pdf/seal.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>

#include "comum/civil_time.hpp"
#include "comum/text.hpp"
#include "comum/utf8.hpp"
#include "utils/certificado.hpp"

namespace chancela::pdf {
namespace {

// The advance of each WinAnsiEncoding code from 32 to 255 in Helvetica, in thousandths of the
// font size: Adobe's Helvetica AFM (Core 14, version 003.001), through the PostScript glyph name
// WinAnsiEncoding gives each code (PDF 32000-1, Annex D). Codes without a glyph are 0.
constexpr std::array<short, 224> helvetica_advance{
    278,  278, 355, 556, 556,  889, 667, 191, 333, 333, 389, 584,  278, 333,  278,  278,  556, 556,
    556,  556, 556, 556, 556,  556, 556, 556, 278, 278, 584, 584,  584, 556,  1015, 667,  667, 722,
    722,  667, 611, 778, 722,  278, 500, 667, 556, 833, 722, 778,  667, 778,  722,  667,  611, 722,
    667,  944, 667, 667, 611,  278, 278, 278, 469, 556, 333, 556,  556, 500,  556,  556,  278, 556,
    556,  222, 222, 500, 222,  833, 556, 556, 556, 556, 333, 500,  278, 556,  500,  722,  500, 500,
    500,  334, 260, 334, 584,  0,   556, 0,   222, 556, 333, 1000, 556, 556,  333,  1000, 667, 333,
    1000, 0,   611, 0,   0,    222, 222, 333, 333, 350, 556, 1000, 333, 1000, 500,  333,  944, 0,
    500,  667, 278, 333, 556,  556, 556, 556, 260, 556, 333, 737,  370, 556,  584,  333,  737, 333,
    400,  584, 333, 333, 333,  578, 537, 278, 333, 333, 365, 556,  834, 834,  834,  611,  667, 667,
    667,  667, 667, 667, 1000, 722, 667, 667, 667, 667, 278, 278,  278, 278,  722,  722,  778, 778,
    778,  778, 778, 584, 778,  722, 722, 722, 722, 667, 667, 611,  556, 556,  556,  556,  556, 556,
    889,  500, 556, 556, 556,  556, 278, 278, 278, 278, 556, 556,  556, 556,  556,  556,  556, 584,
    611,  556, 556, 556, 556,  500, 556, 500,
};

// The characters of Windows-1252's codes 128 to 159 (0: none), in code order.
constexpr std::array<char16_t, 32> windows_1252_high{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char win_ansi_code(char32_t code) {
    if ((code >= 0x20 && code < 0x7F) || (code >= 0xA0 && code <= 0xFF)) {
        return static_cast<char>(code);
    }
    const auto found = std::ranges::find(windows_1252_high, static_cast<char16_t>(code));
    if (code > 0 && code <= 0xFFFF && found != windows_1252_high.end()) {
        return static_cast<char>(0x80 + (found - windows_1252_high.begin()));
    }
    return '?';
}

// Font sizes are tried in steps of a quarter point.
constexpr int largest_size = 40;      // 10 points
constexpr int smallest_unbroken = 24; // 6 points
constexpr int smallest_broken = 16;   // 4 points
constexpr double points(int quarters) {
    return quarters / 4.0;
}
constexpr double leading = 1.2; // line distance, in font sizes

// `line` broken at its spaces into lines that each fit `width` at `size`; a word that does not
// fit alone stays whole on its line.
std::vector<std::string> broken(const std::string& line, double width, double size) {
    std::vector<std::string> out;
    std::istringstream words(line);
    std::string current;
    for (std::string word; words >> word;) {
        std::string longer = current;
        if (!longer.empty()) {
            longer += ' ';
        }
        longer += word;
        if (!current.empty() && helvetica_width(longer, size) > width) {
            out.push_back(current);
            current = word;
        } else {
            current = longer;
        }
    }
    if (!current.empty() || out.empty()) {
        out.push_back(current);
    }
    return out;
}

bool fits(const std::vector<std::string>& lines, double width, double height, double size) {
    return static_cast<double>(lines.size()) * leading * size <= height &&
           std::ranges::all_of(lines, [&](const std::string& line) {
               return helvetica_width(line, size) <= width;
           });
}

// A PDF literal string of WinAnsi bytes: the delimiters and the backslash escaped, bytes out of
// printable ASCII as octal.
std::string literal(std::string_view bytes) {
    std::string out = "(";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", byte);
            out += octal;
        } else {
            out += c;
        }
    }
    return out + ")";
}

// A number as content streams write it: up to two decimals, no exponent.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string out = text;
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.') {
        out.pop_back();
    }
    return out == "-0" ? "0" : out;
}

} // namespace

std::vector<std::string> seal_lines(const SealText& text) {
    const CivilTime t = civil_time(text.when, text.utc_offset);
    const auto offset = std::chrono::duration_cast<std::chrono::minutes>(text.utc_offset).count();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02u/%02u/%04d %02d:%02d:%02d %c%02lld:%02lld", t.day,
                  t.month, t.year, t.hour, t.minute, t.second, offset < 0 ? '-' : '+',
                  static_cast<long long>(std::abs(offset) / 60),
                  static_cast<long long>(std::abs(offset) % 60));

    std::vector<std::string> lines{text.name};
    if (!text.document.empty()) {
        lines.push_back(labelled_document(text.document));
    }
    lines.push_back(format("Assinado digitalmente em {}", stamp));
    if (text.profile) {
        for (const NamedProfile& named : signature_profiles) {
            if (named.profile == *text.profile) {
                lines.push_back(format("Perfil {}", named.name));
            }
        }
    }
    return lines;
}

std::string win_ansi(std::string_view utf8) {
    std::string out;
    for (std::size_t at = 0; at < utf8.size();) {
        const utf8::Character character = utf8::decode(utf8, at);
        out += character.valid ? win_ansi_code(character.code) : '?';
        at += character.length;
    }
    return out;
}

double helvetica_width(std::string_view text, double size) {
    long advance = 0;
    for (const char c : text) {
        const auto code = static_cast<unsigned char>(c);
        advance += code >= 32 ? helvetica_advance[code - 32] : 0;
    }
    return static_cast<double>(advance) * size / 1000;
}

SealLayout lay_out(const std::vector<std::string>& lines, double width, double height) {
    std::vector<std::string> coded;
    coded.reserve(lines.size());
    for (const std::string& line : lines) {
        coded.push_back(win_ansi(line));
    }
    // Whole lines first, as large as they fit down to the smallest unbroken size.
    for (int quarters = largest_size; quarters >= smallest_unbroken; --quarters) {
        if (fits(coded, width, height, points(quarters))) {
            return {points(quarters), coded};
        }
    }
    // Then lines broken at spaces, down to 4 points.
    for (int quarters = smallest_unbroken; quarters >= smallest_broken; --quarters) {
        const double size = points(quarters);
        std::vector<std::string> wrapped;
        for (const std::string& line : coded) {
            for (std::string& part : broken(line, width, size)) {
                wrapped.push_back(std::move(part));
            }
        }
        if (fits(wrapped, width, height, size)) {
            return {size, wrapped};
        }
    }
    // Whatever it takes: the whole lines at the size at which the widest and all together fit.
    double size = height / (leading * static_cast<double>(coded.size()));
    for (const std::string& line : coded) {
        const double at_one = helvetica_width(line, 1);
        if (at_one > 0) {
            size = std::min(size, width / at_one);
        }
    }
    return {size, coded};
}

std::string seal_content(const std::vector<std::string>& lines, double width, double height) {
    const double margin = std::min(4.0, std::min(width, height) / 10);
    const double inner_height = height - 2 * margin;
    const SealLayout layout = lay_out(lines, width - 2 * margin, inner_height);
    // The frame's line 1 point inside the box, so that no reader clips it at the box's edge.
    const double inset = std::min(1.0, std::min(width, height) / 8);
    std::string out = "q\n0.6 w 0.2 0.2 0.2 RG\n";
    out += format("{} {} {} {} re S\n", number(inset), number(inset), number(width - 2 * inset),
                  number(height - 2 * inset));
    out +=
        format("BT\n0 g\n/Helv {} Tf\n{} TL\n", number(layout.size), number(leading * layout.size));
    // The lines stand in the middle of the box's height; the first baseline is an ascent (0.718
    // of the size in Helvetica) below the top of the block.
    const double block = static_cast<double>(layout.lines.size()) * leading * layout.size;
    const double top = height - margin - std::max(0.0, (inner_height - block) / 2);
    out += format("{} {} Td\n", number(margin), number(top - 0.75 * layout.size));
    bool first = true;
    for (const std::string& line : layout.lines) {
        out += first ? "" : "T*\n";
        out += literal(line) + " Tj\n";
        first = false;
    }
    out += "ET\nQ\n";
    return out;
}

} // namespace chancela::pdf
