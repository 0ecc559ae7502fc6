#pragma once

#include <memory>
#include <string_view>

#include "comum/record_file.hpp"

namespace chancela::console {

// Each call writes the whole line and a line feed with one write, so that lines of concurrent
// requests never split. A failed write, or a process without that stream, loses the line silently.
// Once the line is written (or lost) it is copied to the log, if one is set.
void out(std::string_view line) noexcept;
void err(std::string_view line) noexcept;

// Sets the log that every console line of both streams is copied to, as it was printed, after
// the UTC time (utc_timestamp) and a space; null: none. A line the log cannot take is lost there.
void copy_to(std::shared_ptr<RecordFile> log) noexcept;

// Writes a line to the log alone, in the same form (the log's own lines, such as start and stop).
void note(std::string_view line) noexcept;

} // namespace chancela::console
