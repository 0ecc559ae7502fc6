#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plataforma/sistema/files.hpp"

class InputSource;

namespace chancela::pdf {

// The posted file's bytes wherever they are kept: in memory or in a scratch file. Everything that
// reads the file (qpdf, the intake checks, the survey, the writer) reads through this, in bounded
// pieces, so that a file never has to be whole in memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Reads up to `room` bytes from `offset` into `into`: 0 at the end; the system's words when
    // the read fails.
    virtual std::expected<std::size_t, std::string> read_at(std::uint64_t offset, char* into,
                                                            std::size_t room) const = 0;
};

// Bytes held in memory (a file posted in a JSON text, decoded in place), owned here.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, char* into,
                                                    std::size_t room) const override;
    std::string& bytes() { return bytes_; }

private:
    std::string bytes_;
};

// A scratch file the caller keeps open for as long as this is read.
class ScratchSource final : public ByteSource {
public:
    explicit ScratchSource(const sistema::ScratchFile& file) : file_(file) {}
    std::uint64_t size() const override { return file_.size(); }
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, char* into,
                                                    std::size_t room) const override {
        return file_.read_at(offset, into, room);
    }

private:
    const sistema::ScratchFile& file_;
};

// The bytes [offset, offset + length), fewer at the end of the source; the read's fault.
std::expected<std::string, std::string> read_bytes(const ByteSource& source, std::uint64_t offset,
                                                   std::size_t length);

// Reads from `offset` a window of `length` bytes, then twice as many, ... until `decide` decides:
// it is given the window and whether the window reaches the end of the source, and returns
// nothing when it needs more bytes than the window holds (never when the window reaches the end).
// So a check that looks at a few bytes reads a few bytes, and still reads a long token whole.
template <typename T>
std::expected<T, std::string>
decide_over(const ByteSource& source, std::uint64_t offset, std::size_t length,
            const std::function<std::optional<T>(std::string_view, bool)>& decide) {
    for (;; length *= 2) {
        const auto window = read_bytes(source, offset, length);
        if (!window) {
            return std::unexpected(window.error());
        }
        const bool to_end = offset + window->size() >= source.size();
        if (auto decided = decide(*window, to_end); decided || to_end) {
            return decided ? std::move(*decided) : T{};
        }
    }
}

// The bytes from `from` to the end in pieces of at most `piece` bytes, in order, each with its
// offset; the first read fault stops the walk.
std::expected<void, std::string>
for_each_piece(const ByteSource& source, std::uint64_t from, std::size_t piece,
               const std::function<void(std::uint64_t offset, std::string_view bytes)>& take);

// What the survey and the writer read at a time.
inline constexpr std::size_t piece_size = 1024 * 1024;

// qpdf's view of a byte source, with a read-ahead buffer: the source must outlive it. A read
// fault is thrown as the system's words (qpdf's own faults are thrown so too).
std::shared_ptr<InputSource> make_input_source(const ByteSource& source);

} // namespace chancela::pdf
