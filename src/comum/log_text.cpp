#include "comum/log_text.hpp"

#include <cstdint>
#include <iterator>

#include "comum/digest.hpp"
#include "comum/hex.hpp"
#include "comum/text.hpp"
#include "comum/utf8.hpp"

namespace chancela::log_text {
namespace {

// A line break or a terminal's command where a log line shows text.
bool hides_a_command(const utf8::Character& character) {
    return !character.valid || character.code < 0x20 || character.code == 0x7f ||
           character.code == 0x85 || character.code == 0x2028 || character.code == 0x2029;
}

void append_escape(std::string& out, std::string_view text, std::size_t at,
                   const utf8::Character& character) {
    if (!character.valid || character.code < 0x80) {
        const auto byte = static_cast<std::uint8_t>(text[at]);
        switch (byte) {
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        default:
            out += "\\x";
            write_hex({&byte, 1}, std::back_inserter(out));
            return;
        }
    }
    // The characters escaped this way are all below U+10000: four digits.
    const std::uint8_t code[] = {static_cast<std::uint8_t>(character.code >> 8),
                                 static_cast<std::uint8_t>(character.code)};
    out += "\\u";
    write_hex(code, std::back_inserter(out));
}

} // namespace

std::string bounded(std::string_view value) {
    if (value.size() <= whole_limit) {
        return std::string(value);
    }
    std::size_t kept = 0;
    while (kept < value.size()) {
        const utf8::Character character = utf8::decode(value, kept);
        if (kept + character.length > kept_prefix) {
            break;
        }
        kept += character.length;
    }
    return format("{}…({} bytes, sha256 {})", value.substr(0, kept), value.size(),
                  sha256_hex(value).value_or("indisponível"));
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const utf8::Character character = utf8::decode(text, at);
        if (hides_a_command(character)) {
            append_escape(out, text, at, character);
        } else {
            out.append(text, at, character.length);
        }
        at += character.length;
    }
    return out;
}

std::string line(std::chrono::system_clock::time_point when, std::string_view text,
                 std::string_view value) {
    std::string out = utc_timestamp(when);
    out.push_back(' ');
    out += escaped(text);
    if (!value.empty()) {
        out += escaped(bounded(value));
    }
    return out;
}

} // namespace chancela::log_text
