#include "support/temp_dir.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <atomic>

#include <windows.h>
#else
#include <unistd.h>
#endif

namespace chancela::test {

#ifdef _WIN32
TempDir::TempDir() {
    static std::atomic<unsigned> next{0};
    const auto base = std::filesystem::temp_directory_path();
    do {
        path_ = base / ("chancela-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                        std::to_string(next++));
    } while (!std::filesystem::create_directory(path_));
}
#else
TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "chancela-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}
#endif

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& file, const std::string& content, unsigned mode) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode));
}

std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace chancela::test
