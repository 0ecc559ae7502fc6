#pragma once

// The HTTP message types every layer above the transport shares.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/errc.hpp>

namespace chancela::http {

// Takes a body's bytes a bounded piece at a time, as they arrive; an error stops the reading
// with its text.
using BodySink = std::function<std::expected<void, std::string>(std::span<const char>)>;

// A request body read into a std::string as string_body reads it, except that what arrives is
// appended: string_body resizes first, writing zeros over every byte that the copy then
// overwrites (2 MB of them for a large PDF). While `sink` is set, what arrives goes to the sink
// instead, piece by piece as the parser hands it on, and the text stays empty.
struct AppendingStringBody {
    struct value_type {
        std::string text;
        const BodySink* sink = nullptr;
        std::optional<std::string> sink_fault; // the sink's error that stopped the reading
    };

    static std::uint64_t size(const value_type& body) { return body.text.size(); }

    class reader {
    public:
        template <bool isRequest, typename Fields>
        reader(boost::beast::http::header<isRequest, Fields>& /*head*/, value_type& body)
            : body_(body.text), value_(body) {}

        void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
            ec = {};
            if (length && value_.sink == nullptr) {
                if (*length > body_.max_size()) {
                    ec = boost::beast::http::error::buffer_overflow;
                    return;
                }
                body_.reserve(static_cast<std::size_t>(*length));
            }
        }

        template <typename ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            ec = {};
            if (value_.sink != nullptr) {
                return to_sink(buffers, ec);
            }
            const std::size_t before = body_.size();
            for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
                if (piece.size() > body_.max_size() - body_.size()) {
                    ec = boost::beast::http::error::buffer_overflow;
                    break;
                }
                body_.append(static_cast<const char*>(piece.data()), piece.size());
            }
            return body_.size() - before;
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        template <typename ConstBufferSequence>
        std::size_t to_sink(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            std::size_t taken = 0;
            for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
                auto done = (*value_.sink)({static_cast<const char*>(piece.data()), piece.size()});
                if (!done) {
                    value_.sink_fault = std::move(done.error());
                    ec = boost::system::errc::make_error_code(
                        boost::system::errc::operation_canceled);
                    break;
                }
                taken += piece.size();
            }
            return taken;
        }

        std::string& body_;
        value_type& value_;
    };
};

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
