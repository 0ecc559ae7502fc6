#include "comum/console.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "comum/log_text.hpp"
#include "plataforma/sistema/console.hpp"

namespace chancela::console {
namespace {

// The log lines are copied to. A writer takes its own reference, so that the log can be unset
// while another thread is still writing to it.
std::mutex log_mutex;
std::shared_ptr<RecordFile> log_file;

void write_line(sistema::StandardStream stream, std::string_view line) noexcept {
    try {
        std::string buffer;
        buffer.reserve(line.size() + 1);
        buffer.append(line);
        buffer.push_back('\n');
        sistema::write_standard(stream, buffer);
    } catch (...) {
        // Out of memory: the line is lost, as any failed write.
    }
}

void note_with_value(std::string_view text, std::string_view value) noexcept {
    try {
        std::shared_ptr<RecordFile> log;
        {
            const std::lock_guard lock(log_mutex);
            log = log_file;
        }
        if (log) {
            (void)log->append(log_text::line(std::chrono::system_clock::now(), text, value));
        }
    } catch (...) {
        // The log is best effort: a line it cannot take is lost there.
    }
}

} // namespace

void note(std::string_view line) noexcept {
    note_with_value(line, {});
}

void out(std::string_view line) noexcept {
    write_line(sistema::StandardStream::output, line);
    note(line);
}

void err(std::string_view line) noexcept {
    write_line(sistema::StandardStream::error, line);
    note(line);
}

void err_with_value(std::string_view text, std::string_view value) noexcept {
    try {
        write_line(sistema::StandardStream::error, std::string(text).append(value));
    } catch (...) {
        // Out of memory: the line is lost, as any failed write.
    }
    note_with_value(text, value);
}

void copy_to(std::shared_ptr<RecordFile> log) noexcept {
    const std::lock_guard lock(log_mutex);
    log_file = std::move(log);
}

} // namespace chancela::console
