#include "assinatura/pdf/byte_source.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <qpdf/InputSource.hh>

namespace chancela::pdf {

std::expected<std::size_t, std::string> MemorySource::read_at(std::uint64_t offset, char* into,
                                                              std::size_t room) const {
    if (offset >= bytes_.size()) {
        return 0;
    }
    const std::size_t count = std::min<std::size_t>(room, bytes_.size() - offset);
    std::memcpy(into, bytes_.data() + offset, count);
    return count;
}

std::expected<std::string, std::string> read_bytes(const ByteSource& source, std::uint64_t offset,
                                                   std::size_t length) {
    const std::uint64_t size = source.size();
    std::string out(offset >= size ? 0 : std::min<std::uint64_t>(length, size - offset), '\0');
    std::size_t filled = 0;
    while (filled < out.size()) {
        const auto read = source.read_at(offset + filled, out.data() + filled, out.size() - filled);
        if (!read) {
            return std::unexpected(read.error());
        }
        if (*read == 0) {
            out.resize(filled);
            break;
        }
        filled += *read;
    }
    return out;
}

std::expected<void, std::string>
for_each_piece(const ByteSource& source, std::uint64_t from, std::size_t piece,
               const std::function<void(std::uint64_t offset, std::string_view bytes)>& take) {
    for (std::uint64_t at = from; at < source.size();) {
        const auto bytes = read_bytes(source, at, piece);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        if (bytes->empty()) {
            break;
        }
        take(at, *bytes);
        at += bytes->size();
    }
    return {};
}

namespace {

// Moves as qpdf's own buffer source moves: a seek may go past the end (reads give nothing there)
// but not before the start, unreadCh steps back one byte, and findAndSkipNextEOL stops at the
// first end-of-line character and passes over every one that follows it.
class ByteSourceInput final : public InputSource {
public:
    explicit ByteSourceInput(const ByteSource& source)
        : source_(source), size_(static_cast<qpdf_offset_t>(source.size())) {}

    std::string const& getName() const override { return name_; }
    qpdf_offset_t tell() override { return at_; }
    void rewind() override { at_ = 0; }
    void unreadCh(char) override {
        if (at_ > 0) {
            --at_;
        }
    }

    void seek(qpdf_offset_t offset, int whence) override {
        switch (whence) {
        case SEEK_SET:
            at_ = offset;
            break;
        case SEEK_END:
            at_ = size_ + offset;
            break;
        case SEEK_CUR:
            at_ += offset;
            break;
        default:
            throw std::logic_error("invalid whence in seek");
        }
        if (at_ < 0) {
            throw std::runtime_error(name_ + ": seek before beginning of buffer");
        }
    }

    size_t read(char* into, size_t length) override {
        if (at_ >= size_) {
            last_offset = size_;
            return 0;
        }
        last_offset = at_;
        const std::size_t count = std::min(static_cast<std::size_t>(size_ - at_), length);
        std::size_t done = 0;
        while (done < count) {
            const std::size_t step =
                copy_out(at_ + static_cast<qpdf_offset_t>(done), into + done, count - done);
            done += step;
        }
        at_ += static_cast<qpdf_offset_t>(count);
        return count;
    }

    qpdf_offset_t findAndSkipNextEOL() override {
        if (at_ >= size_) {
            last_offset = size_;
            at_ = size_;
            return size_;
        }
        const auto is_eol = [](char c) { return c == '\r' || c == '\n'; };
        qpdf_offset_t found = size_;
        for (qpdf_offset_t at = at_; at < size_; ++at) {
            if (is_eol(byte_at(at))) {
                found = at;
                break;
            }
        }
        if (found == size_) {
            at_ = size_;
            return size_;
        }
        at_ = found + 1;
        while (at_ < size_ && is_eol(byte_at(at_))) {
            ++at_;
        }
        return found;
    }

private:
    static constexpr std::size_t buffer_size = 64 * 1024;

    // Fills the buffer with the bytes from `offset` (which must lie in the source).
    void fill(qpdf_offset_t offset) {
        buffer_.resize(buffer_size);
        std::size_t filled = 0;
        const auto want = std::min(buffer_size, static_cast<std::size_t>(size_ - offset));
        while (filled < want) {
            const auto read = source_.read_at(static_cast<std::uint64_t>(offset) + filled,
                                              buffer_.data() + filled, want - filled);
            if (!read) {
                throw std::runtime_error(read.error());
            }
            if (*read == 0) {
                throw std::runtime_error(name_ + ": unexpected end of file");
            }
            filled += *read;
        }
        buffer_.resize(filled);
        buffer_start_ = offset;
    }

    bool buffered(qpdf_offset_t offset) const {
        return offset >= buffer_start_ &&
               offset < buffer_start_ + static_cast<qpdf_offset_t>(buffer_.size());
    }

    // Copies bytes from `offset` (in the source) out of the buffer, filling it first when it does
    // not hold that offset: how many were copied (at least one).
    std::size_t copy_out(qpdf_offset_t offset, char* into, std::size_t room) {
        if (!buffered(offset)) {
            fill(offset);
        }
        const auto from = static_cast<std::size_t>(offset - buffer_start_);
        const std::size_t count = std::min(room, buffer_.size() - from);
        std::memcpy(into, buffer_.data() + from, count);
        return count;
    }

    char byte_at(qpdf_offset_t offset) {
        char c = 0;
        (void)copy_out(offset, &c, 1);
        return c;
    }

    const ByteSource& source_;
    const qpdf_offset_t size_;
    const std::string name_ = "PDF";
    qpdf_offset_t at_ = 0;
    std::vector<char> buffer_;
    qpdf_offset_t buffer_start_ = 0;
};

} // namespace

std::shared_ptr<InputSource> make_input_source(const ByteSource& source) {
    return std::make_shared<ByteSourceInput>(source);
}

} // namespace chancela::pdf
