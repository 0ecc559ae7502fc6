#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8, read and written one character at a time: the one decoder of the project.
namespace chancela::utf8 {

// One character read from a text: its code point and its length in bytes. A byte that starts no
// well-formed character (an overlong form, a surrogate, past U+10FFFF, cut short) is read alone
// and is not valid.
struct Character {
    char32_t code = 0;
    std::size_t length = 1;
    bool valid = false;
};

// The character that starts at byte `at` (less than text.size()).
Character decode(std::string_view text, std::size_t at);

// Appends the UTF-8 form of `code`, a Unicode scalar value.
void append(std::string& out, char32_t code);

} // namespace chancela::utf8
