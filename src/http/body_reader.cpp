/*
 * Turns a request's head and its unread body into what a route can use, or into the reply to send
 * instead. JSON bodies are held whole: media type and declared length are checked first, then the
 * bytes are read, decoded and parsed. A PDF body is streamed: each piece passes from the transport
 * through the decoder into the scratch file and a running SHA-256, so the file need not fit in
 * memory. On both paths the size limit applies to the declared length, to the bytes as they arrive
 * and to the bytes after decoding.
 */
#include "http/body_reader.hpp"

#include <charconv>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <openssl/evp.h>

#include "comum/expected.hpp"
#include "comum/text.hpp"
#include "http/content_decoding.hpp"
#include "http/sign_request.hpp"

namespace chancela::http {
namespace {

namespace bhttp = boost::beast::http;

// A JSON media type: "type/json" or "type/anything+json", parameters allowed.
bool is_json_media_type(std::string_view value) {
    const std::string_view essence = trim_blanks(value.substr(0, value.find(';')));
    const std::size_t slash = essence.find('/');
    // Refuses an empty type or subtype, so "/json" and "application/" both fail here.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) {
        return false;
    }
    for (char c : essence) {
        if (c != '/' && !is_token_char(c)) {
            return false;
        }
    }
    const std::string_view subtype = essence.substr(slash + 1);
    if (subtype.find('/') != std::string_view::npos) {
        return false;
    }
    // For "application/problem+json" the last five characters of the subtype decide. The size test
    // keeps substr within the text and refuses a bare "+json", which has nothing before the
    // suffix.
    return boost::beast::iequals(subtype, "json") ||
           (subtype.size() > 5 &&
            boost::beast::iequals(subtype.substr(subtype.size() - 5), "+json"));
}

// The Content-Length the request declares, when it reads as a number.
std::optional<std::uint64_t> declared_length(const RequestHead& head) {
    const auto length = head.find(bhttp::field::content_length);
    if (length == head.end()) {
        return std::nullopt;
    }
    const std::string_view text = length->value();
    std::uint64_t declared = 0;
    // from_chars skips no blanks and the whole value must be consumed, so "12a" counts as no
    // declared length, and so does a number that overflows 64 bits. Neither refuses the request:
    // the limit is then applied while the body is read.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return declared;
}

RequestFault file_too_large(std::uint64_t limit) {
    return {Status::payload_too_large,
            chancela::format("Arquivo muito grande: o limite para o PDF enviado como corpo é de {} "
                             "MB (\"limite_pdf_mb\" em config.json).",
                             limit / (1024 * 1024)),
            RequestFault::Form::route_error};
}

std::string exceeded_limit() {
    return chancela::format("JSON payload has exceeded limit ({} bytes).", body_limit);
}

std::string payload_error(std::string_view description) {
    return chancela::format("Error that occur during reading payload: {}", description);
}

RequestFault deserialize_error(const std::string& description) {
    return {Status::bad_request, chancela::format("Json deserialize error: {}", description)};
}

// Taken by value so that the text can be moved into the reply.
RequestFault pdf_request_fault(PdfRequestFault fault) {
    if (fault.kind == PdfRequestFault::Kind::malformed) {
        return deserialize_error(fault.text);
    }
    return {Status::bad_request, std::move(fault.text), RequestFault::Form::route_error};
}

} // namespace

boost::asio::awaitable<std::expected<std::string, RequestFault>>
read_json_body(const RequestHead& head, BodySource& body) {
    const auto content_type = head.find(bhttp::field::content_type);
    if (content_type == head.end() || !is_json_media_type(content_type->value())) {
        co_return std::unexpected(RequestFault{Status::bad_request, "Content type error"});
    }

    // A shortcut that saves reading a body already known to be too large. A missing or unreadable
    // length passes, since read() below applies the same limit to the bytes that really arrive.
    if (const auto declared = declared_length(head); declared && *declared > body_limit) {
        co_return std::unexpected(RequestFault{
            Status::payload_too_large,
            chancela::format("JSON payload ({} bytes) is larger than allowed (limit: {} bytes).",
                             *declared, body_limit)});
    }

    auto raw = co_await body.read(body_limit);
    if (!raw) {
        if (raw.error().kind == BodyReadFault::Kind::too_large) {
            co_return std::unexpected(RequestFault{Status::payload_too_large, exceeded_limit()});
        }
        // A transport fault keeps the status the transport gave it, unlike a decoding fault below,
        // which is a 400.
        co_return std::unexpected(
            RequestFault{raw.error().status, payload_error(raw.error().description)});
    }

    std::string text = std::move(*raw);
    if (const auto encoding = head.find(bhttp::field::content_encoding); encoding != head.end()) {
        // The limit is applied a second time because a coded body that fitted can still grow
        // beyond it when decoded.
        auto decoded = decode_content(encoding->value(), std::move(text), body_limit);
        if (!decoded) {
            if (decoded.error().kind == DecodeFault::Kind::too_large) {
                co_return std::unexpected(
                    RequestFault{Status::payload_too_large, exceeded_limit()});
            }
            co_return std::unexpected(
                RequestFault{Status::bad_request, payload_error(decoded.error().description)});
        }
        text = std::move(*decoded);
    }
    co_return std::move(text);
}

boost::asio::awaitable<std::expected<SignRequest, RequestFault>>
read_sign_request(const RequestHead& head, BodySource& body) {
    auto text = co_await read_json_body(head, body);
    if (!text) {
        co_return std::unexpected(std::move(text.error()));
    }
    co_return transform_error(take_sign_request(std::move(*text)), deserialize_error);
}

boost::asio::awaitable<std::expected<PdfRequest, RequestFault>>
read_pdf_request(const RequestHead& head, BodySource& body) {
    auto text = co_await read_json_body(head, body);
    if (!text) {
        co_return std::unexpected(std::move(text.error()));
    }
    co_return transform_error(take_pdf_request(std::move(*text)), pdf_request_fault);
}

bool is_pdf_body(const RequestHead& head) {
    const auto content_type = head.find(bhttp::field::content_type);
    if (content_type == head.end()) {
        return false;
    }
    const std::string_view value = content_type->value();
    return boost::beast::iequals(trim_blanks(value.substr(0, value.find(';'))), "application/pdf");
}

boost::asio::awaitable<std::expected<ReceivedFile, RequestFault>>
read_file_body(const RequestHead& head, BodySource& body, std::uint64_t limit,
               sistema::ScratchFile& into) {
    if (const auto declared = declared_length(head); declared && *declared > limit) {
        co_return std::unexpected(file_too_large(limit));
    }
    const auto encoding = head.find(bhttp::field::content_encoding);
    // A missing header is passed as an empty value, which makes no decoding stage, so an uncoded
    // body takes the same path and is only counted and cut into pieces.
    auto decoder = ContentDecoder::make(encoding == head.end() ? "" : encoding->value(), limit);
    if (!decoder) {
        co_return std::unexpected(
            RequestFault{Status::bad_request, payload_error(decoder.error().description)});
    }

    ReceivedFile received;
    {
        // The block ends before the first co_await, so the guard is not held while the coroutine
        // is suspended; OpenSSL keeps its error queue per thread.
        const openssl::DiscardErrors discard_errors;
        received.digest.reset(EVP_MD_CTX_new());
        if (received.digest &&
            EVP_DigestInit_ex(received.digest.get(), EVP_sha256(), nullptr) != 1) {
            // A null digest does not stop the upload: the file is still received and only its
            // SHA-256 stays empty.
            received.digest.reset();
        }
    }
    const DecodedSink to_file =
        [&](std::span<const char> piece) -> std::expected<void, std::string> {
        // The file comes first, so a piece it refuses is not hashed and the digest never runs
        // ahead of what was stored.
        if (auto written = into.append(piece); !written) {
            return written;
        }
        if (received.digest &&
            EVP_DigestUpdate(received.digest.get(), piece.data(), piece.size()) != 1) {
            const openssl::DiscardErrors discard_errors;
            received.digest.reset();
        }
        return {};
    };
    // A BodySink can report only a string, so the decoder's typed fault is kept here while the
    // string merely stops the transport. Both sinks refer to locals of this coroutine, which stay
    // alive across the co_await.
    std::optional<DecodeFault> decode_fault;
    const BodySink to_decoder =
        [&](std::span<const char> piece) -> std::expected<void, std::string> {
        if (auto pushed = decoder->push(piece, to_file); !pushed) {
            decode_fault = std::move(pushed.error());
            return std::unexpected(std::string("decoding stopped"));
        }
        return {};
    };

    const auto on_decode_fault = [limit](const DecodeFault& fault) {
        switch (fault.kind) {
        case DecodeFault::Kind::too_large:
            return file_too_large(limit);
        case DecodeFault::Kind::corrupt:
            return RequestFault{Status::bad_request, payload_error(fault.description)};
        case DecodeFault::Kind::sink:
            return RequestFault{
                Status::internal_server_error,
                chancela::format("Erro ao gravar o PDF recebido: {}", fault.description),
                RequestFault::Form::route_error};
        }
        // Reached only by a kind outside the three cases; it gives the lambda a return value on
        // that path too.
        return RequestFault{Status::internal_server_error, fault.description};
    };

    // This limit counts the bytes as they arrive, while the decoder counts the decoded ones. A
    // coded body above the limit is therefore refused even if it would decode to less.
    const auto streamed = co_await body.stream(limit, to_decoder);
    if (!streamed) {
        switch (streamed.error().kind) {
        case BodyReadFault::Kind::too_large:
            co_return std::unexpected(file_too_large(limit));
        case BodyReadFault::Kind::stopped:
            // A stop that came from the decoder is answered from its own fault, so that too large,
            // damaged and not written get different replies.
            if (decode_fault) {
                co_return std::unexpected(on_decode_fault(*decode_fault));
            }
            break;
        case BodyReadFault::Kind::transport:
            break;
        }
        co_return std::unexpected(
            RequestFault{streamed.error().status, payload_error(streamed.error().description)});
    }
    // A coding cut short shows only now, after all its decoded pieces have gone to the file, so
    // success must not be assumed before this call.
    if (auto finished = decoder->finish(to_file); !finished) {
        co_return std::unexpected(on_decode_fault(finished.error()));
    }

    received.size = decoder->decoded_size();
    if (received.digest) {
        const openssl::DiscardErrors discard_errors;
        // Finalizing ends a context, so the digest is taken from a copy and received.digest can go
        // on hashing further bytes. If the copy or the final step fails, sha256 stays empty and
        // the file is still returned.
        const openssl::MdCtxPtr copy(EVP_MD_CTX_new());
        Sha256 out{};
        if (copy && EVP_MD_CTX_copy_ex(copy.get(), received.digest.get()) == 1 &&
            EVP_DigestFinal_ex(copy.get(), out.data(), nullptr) == 1) {
            received.sha256 = out;
        }
    }
    co_return std::move(received);
}

} // namespace chancela::http
