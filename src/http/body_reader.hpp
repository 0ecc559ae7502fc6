#pragma once

#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/sign_request.hpp"

namespace chancela::http {

// Largest body a POST route reads, after content decoding.
inline constexpr std::size_t body_limit = 2'097'152;

struct BodyReadFault {
    enum class Kind { too_large, transport } kind;
    Status status;           // for a transport fault
    std::string description; // for a transport fault
};

// The not yet read body of the request being served, as the transport delivers it.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads the whole body, refusing it once it grows beyond `limit` bytes.
    virtual boost::asio::awaitable<std::expected<std::string, BodyReadFault>>
    read(std::size_t limit) = 0;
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

} // namespace chancela::http
