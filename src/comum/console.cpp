#include "comum/console.hpp"

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace chancela::console {
namespace {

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
        (void)WriteFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &written, nullptr);
#else
        (void)::write(stream, buffer.data(), buffer.size());
#endif
    } catch (...) {
        // Out of memory: the line is lost, as any failed write.
    }
}

} // namespace

void out(std::string_view line) noexcept { write_line(1, line); }
void err(std::string_view line) noexcept { write_line(2, line); }

} // namespace chancela::console
