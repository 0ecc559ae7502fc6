#pragma once

#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/records.hpp"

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

// The JSON body reader of the POST routes: content type, declared size, content decoding and
// size limit, in that order. On a fault, the reply to send instead.
boost::asio::awaitable<std::expected<std::string, Response>> read_json_body(const RequestHead& head,
                                                                            BodySource& body);

// read_json_body, then parsing (take_sign_request, take_pdf_request): a body that does not parse
// gets a 400 that says why.
boost::asio::awaitable<std::expected<SignRequest, Response>>
read_sign_request(const RequestHead& head, BodySource& body);
boost::asio::awaitable<std::expected<PdfRequest, Response>>
read_pdf_request(const RequestHead& head, BodySource& body);

} // namespace chancela::http
