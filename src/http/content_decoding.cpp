#include "http/content_decoding.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include "comum/owner.hpp"
#include "comum/text.hpp"

namespace chancela::http {
namespace {

using Result = std::expected<std::string, DecodeFault>;

constexpr std::size_t chunk = 64 * 1024;

Result too_large() {
    return std::unexpected(DecodeFault{DecodeFault::Kind::too_large, {}});
}
Result corrupt(std::string text) {
    return std::unexpected(DecodeFault{DecodeFault::Kind::corrupt, std::move(text)});
}

Result inflate_body(std::string_view in, std::size_t limit, bool gzip) {
    z_stream z{};
    if (inflateInit2(&z, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) {
        return corrupt("cannot start the decoder");
    }
    const Owner<z_stream, inflateEnd> owner(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string out;
    for (;;) {
        const std::size_t used = out.size();
        out.resize(used + chunk);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = static_cast<uInt>(chunk);
        const int rc = inflate(&z, Z_NO_FLUSH);
        out.resize(used + chunk - z.avail_out);
        if (out.size() > limit) {
            return too_large();
        }
        if (rc == Z_STREAM_END) {
            if (z.avail_in == 0) {
                return out;
            }
            // gzip allows members end to end, and the body is all of them; a deflate stream
            // is one, and bytes after its end are no part of it.
            if (!gzip) {
                return corrupt("deflate stream is followed by other data");
            }
            if (inflateReset(&z) != Z_OK) {
                return corrupt("cannot start the decoder");
            }
            continue;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return corrupt(std::string(gzip ? "gzip" : "deflate") +
                           " stream is corrupt: " + (z.msg != nullptr ? z.msg : "invalid data"));
        }
        if (rc == Z_BUF_ERROR && z.avail_in == 0) {
            return corrupt(std::string(gzip ? "gzip" : "deflate") + " stream ends too early");
        }
    }
}

Result brotli_body(std::string_view in, std::size_t limit) {
    const Owner<BrotliDecoderState, BrotliDecoderDestroyInstance> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) {
        return corrupt("cannot start the decoder");
    }
    auto next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    std::string out;
    for (;;) {
        const std::size_t used = out.size();
        out.resize(used + chunk);
        auto next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
        std::size_t avail_out = chunk;
        const BrotliDecoderResult rc = BrotliDecoderDecompressStream(
            state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.resize(used + chunk - avail_out);
        if (out.size() > limit) {
            return too_large();
        }
        switch (rc) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (avail_in != 0) {
                return corrupt("br stream is followed by other data");
            }
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            return corrupt("br stream ends too early");
        case BROTLI_DECODER_RESULT_ERROR:
            return corrupt(std::string("br stream is corrupt: ") +
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
        }
    }
}

Result zstd_body(std::string_view in, std::size_t limit) {
    const Owner<ZSTD_DStream, ZSTD_freeDStream> stream(ZSTD_createDStream());
    if (!stream) {
        return corrupt("cannot start the decoder");
    }
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    std::string out;
    std::size_t rc = 0;
    do {
        const std::size_t used = out.size();
        out.resize(used + chunk);
        ZSTD_outBuffer output{out.data() + used, chunk, 0};
        rc = ZSTD_decompressStream(stream.get(), &output, &input);
        out.resize(used + output.pos);
        if (ZSTD_isError(rc) != 0U) {
            return corrupt(std::string("zstd stream is corrupt: ") + ZSTD_getErrorName(rc));
        }
        if (out.size() > limit) {
            return too_large();
        }
        if (input.pos == input.size && output.pos < chunk && rc != 0) {
            return corrupt("zstd stream ends too early");
        }
    } while (rc != 0 || input.pos < input.size);
    return out;
}

} // namespace

std::expected<std::string, DecodeFault> decode_content(std::string_view encoding, std::string body,
                                                       std::size_t limit) {
    std::vector<std::string> codings;
    for (std::size_t start = 0; start <= encoding.size();) {
        const std::size_t comma = std::min(encoding.find(',', start), encoding.size());
        codings.push_back(ascii_lower(trim_blanks(encoding.substr(start, comma - start))));
        start = comma + 1;
    }
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
        Result decoded;
        if (*it == "gzip" || *it == "x-gzip") {
            decoded = inflate_body(body, limit, true);
        } else if (*it == "deflate") {
            decoded = inflate_body(body, limit, false);
        } else if (*it == "br") {
            decoded = brotli_body(body, limit);
        } else if (*it == "zstd") {
            decoded = zstd_body(body, limit);
        } else {
            continue;
        }
        if (!decoded) {
            return decoded;
        }
        body = std::move(*decoded);
    }
    return body;
}

} // namespace chancela::http
