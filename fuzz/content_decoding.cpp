// Content decoding of request bodies. The first input byte chooses a Content-Encoding value
// (from the table below), the limit and the mode; the rest is the body.
//  - raw mode: the body is decoded as it is. A decoded body is no larger than the limit when a
//    known coding was undone, and the body itself when none was; a refusal is too_large or one
//    of the decoder's texts, naming a coding of the list;
//  - round-trip mode: the body is first encoded with the codings of the list, in order, by
//    zlib, brotli and zstd themselves; decoding must give it back exactly, or say too_large
//    when it, or an encoding that decoding writes out on the way, is larger than the limit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include "check.hpp"
#include "http/content_decoding.hpp"
#include "text.hpp"

namespace {

using chancela::fuzz::printable;
using chancela::http::DecodeFault;

constexpr std::string_view encodings[] = {
    "gzip",     "x-gzip",   "deflate",       "br",
    "zstd",     "identity", "GZip",          " br ",
    "gzip, br", "br,zstd",  "zstd, gzip",    "deflate, identity",
    "compress", "",         "gzip,,deflate", "identity, zstd",
};
constexpr std::size_t limits[] = {0, 1, 100, 65'535, 65'536, 65'537, 2'097'152, 2'097'152};

std::string lower_trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The codings of the list in order, as the decoder names them; unknown ones left out.
std::vector<std::string> known_codings(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        std::string coding = lower_trimmed(
            list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
        if (coding == "x-gzip") {
            coding = "gzip";
        }
        if (coding == "gzip" || coding == "deflate" || coding == "br" || coding == "zstd") {
            out.push_back(coding);
        }
        if (comma == std::string_view::npos) {
            return out;
        }
        start = comma + 1;
    }
}

std::string zlib_encode(std::string_view in, bool gzip) {
    z_stream z{};
    FUZZ_CHECK(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                            gzip ? 16 + MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate did not finish");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string brotli_encode(std::string_view in) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0) {
        size = 64; // no bound for an empty input
    }
    std::string out(size, '\0');
    FUZZ_CHECK(BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                     reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                                     reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_TRUE,
               "brotli did not encode");
    out.resize(size);
    return out;
}

std::string zstd_encode(std::string_view in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    const std::size_t size = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 1);
    FUZZ_CHECK(ZSTD_isError(size) == 0U, "zstd did not encode");
    out.resize(size);
    return out;
}

std::string encode(const std::string& coding, std::string_view in) {
    if (coding == "gzip" || coding == "deflate") {
        return zlib_encode(in, coding == "gzip");
    }
    if (coding == "br") {
        return brotli_encode(in);
    }
    return zstd_encode(in);
}

const std::regex& decoder_text() {
    static const std::regex pattern("cannot start the decoder"
                                    "|(gzip|deflate|br|zstd) stream is corrupt: .+"
                                    "|(gzip|deflate|br|zstd) stream ends too early"
                                    "|(deflate|br) stream is followed by other data");
    return pattern;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    const std::string_view list = encodings[choice % std::size(encodings)];
    const std::size_t limit = limits[(choice >> 4) % std::size(limits)];
    const bool round_trip = (choice & 0x80) != 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::vector<std::string> codings = known_codings(list);
    const std::string shown = " (Content-Encoding \"" + std::string(list) + "\", limit " +
                              std::to_string(limit) + ", body \"" + printable(body, 100) + "\")";

    if (round_trip) {
        // Every form that decoding writes out: the body and each encoding but the last.
        std::string encoded(body);
        std::size_t largest_written = body.size();
        for (std::size_t i = 0; i < codings.size(); ++i) {
            if (i > 0) {
                largest_written = std::max(largest_written, encoded.size());
            }
            encoded = encode(codings[i], encoded);
        }
        const auto decoded = chancela::http::decode_content(list, encoded, limit);
        if (!codings.empty() && largest_written > limit) {
            FUZZ_CHECK(!decoded && decoded.error().kind == DecodeFault::Kind::too_large,
                       "a body larger than the limit was not refused as too large" + shown);
        } else {
            FUZZ_CHECK(decoded.has_value(),
                       "refused its own encoding: " +
                           (decoded ? std::string() : decoded.error().description) + shown);
            FUZZ_CHECK(*decoded == body, "decoded \"" + printable(*decoded, 100) + "\"" + shown);
        }
        return 0;
    }

    const auto decoded = chancela::http::decode_content(list, std::string(body), limit);
    if (decoded) {
        if (codings.empty()) {
            FUZZ_CHECK(*decoded == body, "a list without known codings changed the body" + shown);
        } else {
            FUZZ_CHECK(decoded->size() <= limit,
                       "decoded " + std::to_string(decoded->size()) + " bytes" + shown);
        }
        return 0;
    }
    FUZZ_CHECK(!codings.empty(), "a list without known codings refused the body" + shown);
    const DecodeFault& fault = decoded.error();
    if (fault.kind == DecodeFault::Kind::too_large) {
        FUZZ_CHECK(fault.description.empty(), "too_large with a text" + shown);
        return 0;
    }
    std::smatch match;
    FUZZ_CHECK(std::regex_match(fault.description, match, decoder_text()),
               "unknown refusal \"" + printable(fault.description) + "\"" + shown);
    if (match[1].matched || match[2].matched || match[3].matched) {
        const std::string named = match[1].matched   ? match[1].str()
                                  : match[2].matched ? match[2].str()
                                                     : match[3].str();
        FUZZ_CHECK(std::find(codings.begin(), codings.end(), named) != codings.end(),
                   "refusal names " + named + ", not in the list" + shown);
    }
    return 0;
}
