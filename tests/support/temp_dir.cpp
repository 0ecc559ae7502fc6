#include "support/temp_dir.hpp"

#include <stdexcept>
#include <string>

#include <unistd.h>

namespace chancela::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "chancela-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace chancela::test
