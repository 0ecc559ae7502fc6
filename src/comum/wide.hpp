#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Conversions between UTF-8 and the wide texts of the Windows interfaces: UTF-16 where wchar_t
// has 16 bits (Windows), UTF-32 elsewhere. Malformed input becomes U+FFFD.
namespace chancela::wide {

std::wstring from_utf8(std::string_view text);
std::string to_utf8(std::wstring_view text);

// A path as UTF-8 text, for messages.
inline std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

} // namespace chancela::wide
