#pragma once

#include <memory>
#include <string_view>

#include "comum/record_file.hpp"

namespace chancela::console {

// The lines the service prints are its own texts, read by people and by the programs that watch
// them: they stay exactly as they are, odd ones included ("AGora vai", "Assinando com chave
// privada<<<<", English among Portuguese). Do not correct them.
//
// Each call writes the whole line and a line feed with one write, so that lines of concurrent
// requests never split. A failed write, or a process without that stream, loses the line silently.
// Once the line is written (or lost) it is copied to the log, if one is set.
void out(std::string_view line) noexcept;
void err(std::string_view line) noexcept;

// A standard error line that ends with a value the caller sent: printed whole, copied to the log
// with the value bounded (log_text::bounded), so that one request cannot fill the log.
void err_with_value(std::string_view text, std::string_view value) noexcept;

// Sets the log that every console line of both streams is copied to after the UTC time and a
// space (log_text::line): what could end the line or drive a terminal is written escaped. Null:
// none. A line the log cannot take is lost there.
void copy_to(std::shared_ptr<RecordFile> log) noexcept;

// Writes a line to the log alone, in the same form (the log's own lines, such as start and stop).
void note(std::string_view line) noexcept;

} // namespace chancela::console
