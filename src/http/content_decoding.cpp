/*
 * Undoes the codings named in a Content-Encoding value, either on a whole string or piece by
 * piece. Both ways build one stage per coding and run them in reverse order, as the coding applied
 * last must come off first. When streaming, feed() links the stages: what one decodes is pushed
 * straight into the next, and the last result goes to the caller's sink. Each stage counts its own
 * output against the limit, so intermediate forms are bounded too. finish() must follow the last
 * push, because only it notices a stream that was cut short.
 */
#include "http/content_decoding.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include "comum/owner.hpp"
#include "comum/text.hpp"

namespace chancela::http {

using Fallible = std::expected<void, DecodeFault>;
using Emit = std::function<Fallible(std::span<const char>)>;

// One coding undone a piece at a time: what it decodes goes to `emit` in pieces of at most
// ContentDecoder::piece_size bytes, counted against the limit before they go.
class ContentDecoder::Stage {
public:
    explicit Stage(std::uint64_t limit) : limit_(limit) {}
    virtual ~Stage() = default;
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // May call emit several times or not at all. The span given to emit points into this stage's
    // buffer, which the next decoding step overwrites, so emit must use or copy the bytes before
    // it returns.
    virtual Fallible push(std::span<const char> coded, const Emit& emit) = 0;
    // Emits nothing; it only tells whether the coding had reached its end.
    virtual Fallible finish() = 0;

protected:
    static constexpr std::size_t chunk = ContentDecoder::piece_size;

    // Adds first and then compares, so the limit itself is allowed: with a limit of 100, pieces of
    // 60 and 40 pass and one more byte does not. The stages call it before emit, so the piece that
    // crosses the limit is not handed on.
    bool over_limit(std::size_t produced) {
        produced_ += produced;
        return produced_ > limit_;
    }
    char* out() { return out_.data(); }

    static std::unexpected<DecodeFault> too_large() {
        return std::unexpected(DecodeFault{DecodeFault::Kind::too_large, {}});
    }
    static std::unexpected<DecodeFault> corrupt(std::string text) {
        return std::unexpected(DecodeFault{DecodeFault::Kind::corrupt, std::move(text)});
    }

private:
    std::uint64_t limit_;
    std::uint64_t produced_ = 0;
    // One buffer per stage, reused for each decoding step, so memory does not grow with the body.
    std::vector<char> out_ = std::vector<char>(chunk);
};

namespace {

using Stage = ContentDecoder::Stage;

class InflateStage : public Stage {
public:
    InflateStage(std::uint64_t limit, bool gzip) : Stage(limit), gzip_(gzip) {}

    bool start() {
        // Adding 16 to the window bits makes zlib expect a gzip wrapper; without it, it expects
        // the zlib wrapper, so deflate here means zlib-wrapped data and not a raw deflate stream.
        if (inflateInit2(&z_, gzip_ ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) {
            return false;
        }
        // Set only after a successful init, so inflateEnd is not run on a stream that was never
        // started. Both the owner and zlib's own state point at z_, so the object must stay where
        // it is; the deleted copy operations ensure that.
        owner_ = Owner<z_stream, inflateEnd>(&z_);
        return true;
    }

    Fallible push(std::span<const char> coded, const Emit& emit) override {
        while (!coded.empty()) {
            // zlib counts input in an unsigned int, which can be narrower than size_t. With 32-bit
            // counts, a 5 GiB span goes in as 4,294,967,295 bytes and then 1,073,741,825.
            const std::size_t slice = std::min<std::size_t>(coded.size(), UINT_MAX);
            if (auto pushed = push_slice(coded.first(slice), emit); !pushed) {
                return pushed;
            }
            coded = coded.subspan(slice);
        }
        return {};
    }

    Fallible finish() override {
        // An empty body fails here as well, since no stream has ended.
        if (!ended_) {
            return corrupt(name() + " stream ends too early");
        }
        return {};
    }

private:
    std::string name() const { return gzip_ ? "gzip" : "deflate"; }

    Fallible push_slice(std::span<const char> coded, const Emit& emit) {
        // zlib declares its input pointer non-const, but inflate does not write through it.
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
        z_.avail_in = static_cast<uInt>(coded.size());
        for (;;) {
            if (ended_) {
                // ended_ stays true here, so finish() accepts the body if this was the last piece,
                // and a later push starts a new gzip member.
                if (z_.avail_in == 0) {
                    return {};
                }
                // gzip allows members end to end, and the body is all of them; a deflate
                // stream is one, and bytes after its end are no part of it.
                if (!gzip_) {
                    return corrupt("deflate stream is followed by other data");
                }
                // The reset keeps the place in the input, so decoding goes on with the byte right
                // after the finished member. If those bytes are not another gzip member, inflate
                // reports them as corrupt.
                if (inflateReset(&z_) != Z_OK) {
                    return corrupt("cannot start the decoder");
                }
                ended_ = false;
            }
            z_.next_out = reinterpret_cast<Bytef*>(out());
            z_.avail_out = static_cast<uInt>(chunk);
            const int rc = inflate(&z_, Z_NO_FLUSH);
            const std::size_t produced = chunk - z_.avail_out;
            // Tested before the return code, so output beyond the limit is reported as too large
            // even when the same call also found damage.
            if (over_limit(produced)) {
                return too_large();
            }
            if (produced != 0) {
                if (auto sent = emit({out(), produced}); !sent) {
                    return sent;
                }
            }
            if (rc == Z_STREAM_END) {
                ended_ = true;
                continue;
            }
            // Z_BUF_ERROR only says that no progress was possible, which happens when the previous
            // call used up the input and exactly filled the buffer. Other codes are fatal,
            // including a request for a preset dictionary.
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return corrupt(name() + " stream is corrupt: " +
                               (z_.msg != nullptr ? z_.msg : "invalid data"));
            }
            // A full buffer may mean that zlib holds more output, so the loop goes round again
            // even without input; a partly filled one shows that nothing is left to fetch.
            if (z_.avail_in == 0 && produced < chunk) {
                return {};
            }
        }
    }

    bool gzip_;
    bool ended_ = false;
    z_stream z_{};
    Owner<z_stream, inflateEnd> owner_;
};

class BrotliStage : public Stage {
public:
    explicit BrotliStage(std::uint64_t limit)
        : Stage(limit), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}

    bool start() const { return static_cast<bool>(state_); }

    Fallible push(std::span<const char> coded, const Emit& emit) override {
        // Comes before the ended_ test, so an empty piece after the end of the stream is not taken
        // for trailing data.
        if (coded.empty()) {
            return {};
        }
        if (ended_) {
            return corrupt("br stream is followed by other data");
        }
        auto next_in = reinterpret_cast<const std::uint8_t*>(coded.data());
        std::size_t avail_in = coded.size();
        for (;;) {
            auto next_out = reinterpret_cast<std::uint8_t*>(out());
            std::size_t avail_out = chunk;
            // The call moves next_in and lowers avail_in itself, so the next round resumes where
            // this one stopped.
            const BrotliDecoderResult rc = BrotliDecoderDecompressStream(
                state_.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
            const std::size_t produced = chunk - avail_out;
            if (over_limit(produced)) {
                return too_large();
            }
            if (produced != 0) {
                if (auto sent = emit({out(), produced}); !sent) {
                    return sent;
                }
            }
            switch (rc) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                ended_ = true;
                // Unlike gzip, a second stream is not accepted. The output decoded so far has
                // already been emitted when this fault is returned.
                if (avail_in != 0) {
                    return corrupt("br stream is followed by other data");
                }
                return {};
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                // Continues the outer loop, which offers the emptied buffer again.
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // The decoder has taken in the whole piece and keeps any partial state itself, so
                // nothing needs to be saved for the next push.
                return {};
            case BROTLI_DECODER_RESULT_ERROR:
                return corrupt(std::string("br stream is corrupt: ") +
                               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_.get())));
            }
        }
    }

    Fallible finish() override {
        if (!ended_) {
            return corrupt("br stream ends too early");
        }
        return {};
    }

private:
    Owner<BrotliDecoderState, BrotliDecoderDestroyInstance> state_;
    bool ended_ = false;
};

class ZstdStage : public Stage {
public:
    explicit ZstdStage(std::uint64_t limit) : Stage(limit), stream_(ZSTD_createDStream()) {}

    bool start() const { return static_cast<bool>(stream_); }

    Fallible push(std::span<const char> coded, const Emit& emit) override {
        if (coded.empty()) {
            return {};
        }
        ZSTD_inBuffer input{coded.data(), coded.size(), 0};
        for (;;) {
            ZSTD_outBuffer output{out(), chunk, 0};
            const std::size_t rc = ZSTD_decompressStream(stream_.get(), &output, &input);
            if (ZSTD_isError(rc) != 0U) {
                return corrupt(std::string("zstd stream is corrupt: ") + ZSTD_getErrorName(rc));
            }
            if (over_limit(output.pos)) {
                return too_large();
            }
            if (output.pos != 0) {
                if (auto sent = emit({out(), output.pos}); !sent) {
                    return sent;
                }
            }
            // 0 once a frame is whole; another may follow.
            pending_ = rc;
            // With the input used up, a full buffer may still hide output inside zstd, so another
            // round is needed unless the frame is whole. Without the rc == 0 test, a frame that
            // exactly filled the buffer would get one more call, which would ask for a new frame
            // and make finish() report a cut stream.
            if (input.pos == input.size && (output.pos < chunk || rc == 0)) {
                return {};
            }
        }
    }

    Fallible finish() override {
        // Any value other than 0 means that a frame is unfinished or, for an empty body, that none
        // was begun.
        if (pending_ != 0) {
            return corrupt("zstd stream ends too early");
        }
        return {};
    }

private:
    Owner<ZSTD_DStream, ZSTD_freeDStream> stream_;
    std::size_t pending_ = 1; // nothing read yet: a frame is still to come
};

// The decoder of one content coding; nothing for identity and codings the service leaves as
// they are.
std::expected<std::unique_ptr<Stage>, DecodeFault> make_stage(const std::string& coding,
                                                              std::uint64_t limit) {
    const auto cannot_start = [] {
        return std::unexpected(DecodeFault{DecodeFault::Kind::corrupt, "cannot start the decoder"});
    };
    // The second argument selects the gzip wrapper, so "x-gzip" is treated just like "gzip".
    if (coding == "gzip" || coding == "x-gzip" || coding == "deflate") {
        auto stage = std::make_unique<InflateStage>(limit, coding != "deflate");
        if (!stage->start()) {
            return cannot_start();
        }
        return stage;
    }
    if (coding == "br") {
        auto stage = std::make_unique<BrotliStage>(limit);
        if (!stage->start()) {
            return cannot_start();
        }
        return stage;
    }
    if (coding == "zstd") {
        auto stage = std::make_unique<ZstdStage>(limit);
        if (!stage->start()) {
            return cannot_start();
        }
        return stage;
    }
    // A null stage is a success, not a fault: callers test the expected first and the pointer
    // inside it second.
    return nullptr;
}

// The codings of a Content-Encoding value, in the order they were applied.
std::vector<std::string> codings_of(std::string_view encoding) {
    std::vector<std::string> codings;
    // For "gzip, br" (8 characters) the first comma is at 4, giving "gzip" and start 5; no further
    // comma is found, so the rest gives "br" and start 9 ends the loop. An empty value gives one
    // empty name, for which make_stage returns no stage.
    for (std::size_t start = 0; start <= encoding.size();) {
        const std::size_t comma = std::min(encoding.find(',', start), encoding.size());
        codings.push_back(ascii_lower(trim_blanks(encoding.substr(start, comma - start))));
        start = comma + 1;
    }
    return codings;
}

} // namespace

std::expected<std::string, DecodeFault> decode_content(std::string_view encoding, std::string body,
                                                       std::size_t limit) {
    const std::vector<std::string> codings = codings_of(encoding);
    // One coding after the other, each into a whole string, as the body is in memory anyway.
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
        // Each coding gets a fresh stage and so a fresh count: the limit holds for each
        // intermediate result, not for their sum. If no coding needs a stage, the body is returned
        // without a size check here.
        auto stage = make_stage(*it, limit);
        if (!stage) {
            return std::unexpected(std::move(stage.error()));
        }
        if (!*stage) {
            continue;
        }
        std::string decoded;
        const Emit append = [&decoded](std::span<const char> piece) -> Fallible {
            decoded.append(piece.data(), piece.size());
            return {};
        };
        if (auto pushed = (*stage)->push(body, append); !pushed) {
            return std::unexpected(std::move(pushed.error()));
        }
        if (auto finished = (*stage)->finish(); !finished) {
            return std::unexpected(std::move(finished.error()));
        }
        // Replaced only after finish(), because the stage reads from body while it fills decoded.
        body = std::move(decoded);
    }
    return body;
}

ContentDecoder::ContentDecoder(std::vector<std::unique_ptr<Stage>> stages, std::uint64_t limit)
    : stages_(std::move(stages)), limit_(limit) {}
// Defaulted here and not in the class, because destroying the stage pointers needs the complete
// Stage type, which is defined in this source file.
ContentDecoder::ContentDecoder(ContentDecoder&&) noexcept = default;
ContentDecoder& ContentDecoder::operator=(ContentDecoder&&) noexcept = default;
ContentDecoder::~ContentDecoder() = default;

std::expected<ContentDecoder, DecodeFault> ContentDecoder::make(std::string_view encoding,
                                                                std::uint64_t limit) {
    const std::vector<std::string> codings = codings_of(encoding);
    std::vector<std::unique_ptr<Stage>> stages;
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
        auto stage = make_stage(*it, limit);
        if (!stage) {
            return std::unexpected(std::move(stage.error()));
        }
        if (*stage) {
            // Only codings that need a stage count towards the maximum; identity entries do not.
            if (stages.size() == max_codings) {
                return std::unexpected(
                    DecodeFault{DecodeFault::Kind::corrupt,
                                format("more than {} content codings", max_codings)});
            }
            stages.push_back(std::move(*stage));
        }
    }
    return ContentDecoder(std::move(stages), limit);
}

Fallible ContentDecoder::feed(std::size_t stage, std::span<const char> bytes,
                              const DecodedSink& sink) {
    // The index one past the last stage stands for the sink. For "gzip, br", stage 0 undoes br,
    // stage 1 undoes gzip and index 2 delivers the bytes.
    if (stage == stages_.size()) {
        decoded_ += bytes.size();
        // For an uncoded body this is the only count against the limit; otherwise the last stage
        // has already counted the same bytes.
        if (decoded_ > limit_) {
            return std::unexpected(DecodeFault{DecodeFault::Kind::too_large, {}});
        }
        if (auto taken = sink(bytes); !taken) {
            // Its own kind lets the caller tell a refusing sink from damaged data. The fault
            // travels back unchanged through each stage's push.
            return std::unexpected(DecodeFault{DecodeFault::Kind::sink, std::move(taken.error())});
        }
        return {};
    }
    // The lambda refers to this decoder and to the sink only while push runs, so the decoder may
    // be moved between calls.
    return stages_[stage]->push(bytes, [this, stage, &sink](std::span<const char> decoded) {
        return feed(stage + 1, decoded, sink);
    });
}

Fallible ContentDecoder::push(std::span<const char> coded, const DecodedSink& sink) {
    if (coded.empty()) {
        return {};
    }
    // The identity body goes on in pieces of at most piece_size bytes too.
    if (stages_.empty()) {
        while (!coded.empty()) {
            const std::size_t size = std::min(coded.size(), piece_size);
            if (auto fed = feed(0, coded.first(size), sink); !fed) {
                return fed;
            }
            coded = coded.subspan(size);
        }
        return {};
    }
    return feed(0, coded, sink);
}

Fallible ContentDecoder::finish(const DecodedSink& /*sink*/) {
    // Each decoder hands on what it decodes as it goes, so at the end there is nothing left
    // to hand on: only whether each coding ended where its body did.
    for (const auto& stage : stages_) {
        // Goes from the coding applied last to the one applied first and returns the first fault.
        // Without stages there is nothing to check and the result is success.
        if (auto finished = stage->finish(); !finished) {
            return finished;
        }
    }
    return {};
}

} // namespace chancela::http
