#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chancela::http {

struct DecodeFault {
    // too_large: decoded bytes beyond the limit; corrupt: a damaged coding (description says
    // how); sink: the sink refused a piece (description is its text).
    enum class Kind { too_large, corrupt, sink } kind;
    std::string description;
};

// Undoes the Content-Encoding of a request body (gzip, deflate, br, zstd; a list is undone from
// the last coding to the first; identity and unknown codings are left as they are). The decoded
// body may not grow beyond `limit` bytes.
std::expected<std::string, DecodeFault> decode_content(std::string_view encoding, std::string body,
                                                       std::size_t limit);

// Takes the decoded bytes, a bounded piece at a time; an error stops the decoding with its text.
using DecodedSink = std::function<std::expected<void, std::string>(std::span<const char>)>;

// Undoes a Content-Encoding as decode_content does, a piece of the coded body at a time, handing
// the decoded bytes to a sink in pieces of at most `piece_size` bytes: whatever the body's size,
// it holds only its decoders' state. Neither the decoded body nor any step of a list of codings
// may grow beyond the limit.
class ContentDecoder {
public:
    static constexpr std::size_t piece_size = 64 * 1024;
    // A list undoes at most this many codings (each holds a decoder's window at once); a longer
    // list is refused as corrupt.
    static constexpr std::size_t max_codings = 4;

    static std::expected<ContentDecoder, DecodeFault> make(std::string_view encoding,
                                                           std::uint64_t limit);

    ContentDecoder(ContentDecoder&&) noexcept;
    ContentDecoder& operator=(ContentDecoder&&) noexcept;
    ~ContentDecoder();

    // Decodes the next piece of the coded body.
    std::expected<void, DecodeFault> push(std::span<const char> coded, const DecodedSink& sink);
    // After the last piece: a coded body that ends before its coding does is corrupt.
    std::expected<void, DecodeFault> finish(const DecodedSink& sink);
    // The decoded bytes handed to the sink so far.
    std::uint64_t decoded_size() const { return decoded_; }

    class Stage;

private:
    ContentDecoder(std::vector<std::unique_ptr<Stage>> stages, std::uint64_t limit);
    std::expected<void, DecodeFault> feed(std::size_t stage, std::span<const char> bytes,
                                          const DecodedSink& sink);

    std::vector<std::unique_ptr<Stage>> stages_; // in the order they are undone
    std::uint64_t limit_;
    std::uint64_t decoded_ = 0;
};

} // namespace chancela::http
