#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "comum/digest.hpp"
#include "comum/openssl.hpp"
#include "http/message.hpp"
#include "http/sign_request.hpp"
#include "plataforma/sistema/files.hpp"

namespace chancela::http {

// Largest body a POST route reads, after content decoding.
inline constexpr std::size_t body_limit = 2'097'152;

struct BodyReadFault {
    // stopped: the sink refused a piece (description is its text).
    enum class Kind { too_large, transport, stopped } kind;
    Status status;           // for a transport fault
    std::string description; // for a transport fault, or the sink's text
};

// The not yet read body of the request being served, as the transport delivers it.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads the whole body, refusing it once it grows beyond `limit` bytes.
    virtual boost::asio::awaitable<std::expected<std::string, BodyReadFault>>
    read(std::size_t limit) = 0;
    // Hands the body, as it arrives and still content-coded, to `sink` in pieces of at most
    // 64 KiB, never holding more than that; refuses it once it grows beyond `limit` bytes. The
    // number of bytes handed on.
    virtual boost::asio::awaitable<std::expected<std::uint64_t, BodyReadFault>>
    stream(std::uint64_t limit, const BodySink& sink) = 0;
    // Once the body has been read: a token asked to stop when the caller is seen to go away (its
    // connection closed) before the reply; one that never stops where that cannot be told.
    virtual std::stop_token caller_gone() { return {}; }
};

// Why a route answers a request without running its back end, and so its reply: the status and
// the text, either as the whole reply in plain text (a body the route cannot read: the
// transport's, the reader's and the parser's faults) or written in the route's error shape (a
// request that reads well with a value the route does not take).
struct RequestFault {
    enum class Form { plain_text, route_error };
    Status status;
    std::string text;
    Form form = Form::plain_text;
};

// The JSON body reader of the POST routes: content type, declared size, content decoding and
// size limit, in that order. On a fault, the reply to send instead, in plain text.
boost::asio::awaitable<std::expected<std::string, RequestFault>>
read_json_body(const RequestHead& head, BodySource& body);

// read_json_body, then parsing (take_sign_request, take_pdf_request): a body that does not parse
// gets a plain-text 400 that says why; an option of /sign_pdf whose value the route does not take
// gets a 400 in the route's error shape.
boost::asio::awaitable<std::expected<SignRequest, RequestFault>>
read_sign_request(const RequestHead& head, BodySource& body);
boost::asio::awaitable<std::expected<PdfRequest, RequestFault>>
read_pdf_request(const RequestHead& head, BodySource& body);

// A body received into a scratch file: its size and SHA-256 after content decoding.
struct ReceivedFile {
    std::uint64_t size = 0;
    openssl::MdCtxPtr digest;     // has read the bytes and goes on; null when OpenSSL failed
    std::optional<Sha256> sha256; // the bytes' digest; nothing when OpenSSL failed
};

// A request whose body is a PDF itself: media type application/pdf, parameters allowed.
bool is_pdf_body(const RequestHead& head);

// The reader of a body that is a file: a declared size beyond `limit` is refused before a byte
// is read; then the body streams through its content decoding into `into` and the digest, and
// the decoded body may not grow beyond `limit` bytes. Too large: 413 in the route's error shape,
// naming the limit in MiB and its setting; a transport fault or a damaged coding: the JSON
// reader's reply for the same fault. On a fault, `into` holds part of the body: it is the
// caller's to drop.
boost::asio::awaitable<std::expected<ReceivedFile, RequestFault>>
read_file_body(const RequestHead& head, BodySource& body, std::uint64_t limit,
               sistema::ScratchFile& into);

} // namespace chancela::http
