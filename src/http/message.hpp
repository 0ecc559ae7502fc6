#pragma once

// The HTTP message types every layer above the transport shares.

#include <string>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace chancela::http {

using RequestHead = boost::beast::http::request_header<>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Status = boost::beast::http::status;

// An HTTP/1.1 reply whose body is plain UTF-8 text.
inline Response text_reply(Status status, std::string body) {
    Response res{status, 11};
    res.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    return res;
}

} // namespace chancela::http
