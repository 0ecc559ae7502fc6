#include "comum/console.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "comum/log_text.hpp"

namespace chancela::console {
namespace {

// The log lines are copied to. A writer takes its own reference, so that the log can be unset
// while another thread is still writing to it.
std::mutex log_mutex;
std::shared_ptr<RecordFile> log_file;

void write_line(int stream, std::string_view line) noexcept {
    try {
        std::string buffer;
        buffer.reserve(line.size() + 1);
        buffer.append(line);
        buffer.push_back('\n');
#ifdef _WIN32
        HANDLE handle = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
            return;
        }
        DWORD written = 0;
        (void)WriteFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &written,
                        nullptr);
#else
        (void)::write(stream, buffer.data(), buffer.size());
#endif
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
    write_line(1, line);
    note(line);
}

void err(std::string_view line) noexcept {
    write_line(2, line);
    note(line);
}

void err_with_value(std::string_view text, std::string_view value) noexcept {
    try {
        write_line(2, std::string(text).append(value));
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
