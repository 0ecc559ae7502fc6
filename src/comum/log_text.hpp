#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

// What the log and the activity record show of texts that came from outside, so that one request
// can neither forge a line nor flood the files.
namespace chancela::log_text {

// A value longer than this many bytes is not shown whole ...
inline constexpr std::size_t whole_limit = 256;
// ... but as its first bytes (this many at most, ending on a character's boundary), its length
// and the SHA-256 of the whole: "41414141…(1945600 bytes, sha256 9f8e…)".
inline constexpr std::size_t kept_prefix = 64;

std::string bounded(std::string_view value);

// `text` with every byte that could end a line or drive a terminal written as an escape: \t, \n
// and \r as such, the other C0 controls and DEL as \x1b and the like, U+0085, U+2028 and U+2029
// as \u0085, \u2028 and \u2029, and each byte that is no part of well-formed UTF-8 as \xHH.
// Everything else, backslashes included, stays as it is.
std::string escaped(std::string_view text);

// The log's line (without its line feed) for a console line `text`, followed by a caller's
// `value` if any: the UTC time, a space, then the text and the bounded value, escaped.
std::string line(std::chrono::system_clock::time_point when, std::string_view text,
                 std::string_view value = {});

} // namespace chancela::log_text
