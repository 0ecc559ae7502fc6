#include "http/body_reader.hpp"

#include <charconv>

#include <boost/beast/core/string.hpp>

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
    return boost::beast::iequals(subtype, "json") ||
           (subtype.size() > 5 &&
            boost::beast::iequals(subtype.substr(subtype.size() - 5), "+json"));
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

    if (const auto length = head.find(bhttp::field::content_length); length != head.end()) {
        const std::string_view text = length->value();
        std::uint64_t declared = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
        if (ec == std::errc{} && end == text.data() + text.size() && declared > body_limit) {
            co_return std::unexpected(RequestFault{
                Status::payload_too_large,
                chancela::format(
                    "JSON payload ({} bytes) is larger than allowed (limit: {} bytes).", declared,
                    body_limit)});
        }
    }

    auto raw = co_await body.read(body_limit);
    if (!raw) {
        if (raw.error().kind == BodyReadFault::Kind::too_large) {
            co_return std::unexpected(RequestFault{Status::payload_too_large, exceeded_limit()});
        }
        co_return std::unexpected(
            RequestFault{raw.error().status, payload_error(raw.error().description)});
    }

    std::string text = std::move(*raw);
    if (const auto encoding = head.find(bhttp::field::content_encoding); encoding != head.end()) {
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

} // namespace chancela::http
