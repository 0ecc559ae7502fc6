#pragma once

#include <string_view>

namespace chancela::console {

// Each call writes the whole line and a line feed with one write, so that lines of concurrent
// requests never split. A failed write, or a process without that stream, loses the line silently.
void out(std::string_view line) noexcept;
void err(std::string_view line) noexcept;

} // namespace chancela::console
