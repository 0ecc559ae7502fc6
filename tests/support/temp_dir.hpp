#pragma once

#include <filesystem>
#include <string>

namespace chancela::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes `content` to `file`, replacing it, with the permissions `mode` (0600 by default).
void write_file(const std::filesystem::path& file, const std::string& content,
                unsigned mode = 0600);

// The whole content of a file; empty when it cannot be read.
std::string file_text(const std::filesystem::path& file);

} // namespace chancela::test
