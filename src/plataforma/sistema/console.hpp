#pragma once

#include <string_view>

namespace chancela::sistema {

enum class StandardStream { output, error };

// Writes `bytes` to the process's standard stream with one write. A failed write, or a process
// without that stream, loses them silently.
void write_standard(StandardStream stream, std::string_view bytes) noexcept;

} // namespace chancela::sistema
