#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/signature_profile.hpp"

// The visible seal of a signature: what it says, how its lines fit a rectangle, and the content
// of the appearance stream that draws them in Helvetica (WinAnsiEncoding).
namespace chancela::pdf {

// Who signed and when, as the seal shows it.
struct SealText {
    std::string name;     // the holder's name, as the listing gives it
    std::string document; // the CPF or CNPJ with its punctuation; empty when there is none
    std::chrono::system_clock::time_point when;
    std::chrono::seconds utc_offset{0}; // the machine's offset from UTC at `when`
    std::optional<SignatureProfile> profile;
};

// The seal's lines, in UTF-8: the name, "CPF 123.456.789-09" (or "CNPJ …"), "Assinado
// digitalmente em dd/mm/aaaa hh:mm:ss -03:00" in the machine's time, and "Perfil AD-RB" when a
// profile was asked for.
std::vector<std::string> seal_lines(const SealText& text);

// `utf8` in WinAnsiEncoding; a character it lacks becomes '?'.
std::string win_ansi(std::string_view utf8);

// The advance of WinAnsi text in Helvetica at `size` points.
double helvetica_width(std::string_view text, double size);

// Lines laid out in a box: the font size, and the lines in WinAnsiEncoding, a line that is too
// long broken at its spaces.
struct SealLayout {
    double size = 0;
    std::vector<std::string> lines;
};

// The largest size up to 10 points at which every line, broken at spaces where it must be, fits
// a box of `width` × `height` points; lines are broken only when they would otherwise need less
// than 6 points. A word too long for the box at any size is set small enough to fit.
SealLayout lay_out(const std::vector<std::string>& lines, double width, double height);

// The appearance stream's content for a box of `width` × `height`: a thin frame and `lines`
// (UTF-8) laid out inside a margin, in the font resource /Helv.
std::string seal_content(const std::vector<std::string>& lines, double width, double height);

} // namespace chancela::pdf
