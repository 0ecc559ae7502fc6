#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace chancela {

namespace detail {
std::string fill_placeholders(std::string_view pattern,
                              std::initializer_list<std::string_view> args);

inline std::string_view as_text(std::string_view s, std::string&) {
    return s;
}
template <std::integral T> std::string_view as_text(T value, std::string& storage) {
    storage = std::to_string(value);
    return storage;
}
} // namespace detail

// Replaces each "{}" of the pattern, in order, with the next argument (texts or integers), so
// that messages keep the shape they are quoted in: format("Erro ao assinar: {}", detail).
template <typename... Args> std::string format(std::string_view pattern, const Args&... args) {
    std::string storage[sizeof...(Args) + 1];
    std::size_t i = 0;
    return detail::fill_placeholders(pattern, {detail::as_text(args, storage[i++])...});
}

// A Windows error code or HRESULT as the service shows it: "0x" and eight upper-case hexadecimal
// digits ("0x80070005").
std::string hex_code(std::uint32_t code);

// `text` without the spaces and tabs at either end (blanks as HTTP fields know them).
std::string_view trim_blanks(std::string_view text);

// Whether `c` may stand in an HTTP token (a method, a header name, a media type's parts: tchar of
// RFC 9110, 5.6.2).
constexpr bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// `text` with the ASCII letters in lower case and every other byte as it is (no locale).
std::string ascii_lower(std::string_view text);

// The UTC time to the millisecond in the form "2026-12-16T10:04:05.123Z".
std::string utc_timestamp(std::chrono::system_clock::time_point when);

} // namespace chancela
