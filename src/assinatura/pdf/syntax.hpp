#pragma once

#include <string_view>

// Characters of PDF syntax, as the standard and as qpdf read them.
namespace chancela::pdf {

// The white-space characters of the standard.
constexpr bool is_white_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

// What qpdf skips between tokens: white space and a vertical tab.
constexpr bool separates_tokens(char c) {
    return is_white_space(c) || c == '\v';
}

// What ends a name, a number or a keyword for qpdf: a separator or a delimiter character.
constexpr bool ends_token(char c) {
    return separates_tokens(c) || std::string_view("()<>[]{}/%").find(c) != std::string_view::npos;
}

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace chancela::pdf
