#include "http/sign_request.hpp"

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>

#include "comum/expected.hpp"
#include "comum/text.hpp"

namespace chancela::http {
namespace {

using boost::json::error_code;

// Event handler for Boost.JSON's parser that builds a SignRequest and stops at the first
// semantic fault. Values of keys other than "serial" and "frase" are skipped whatever their type.
class SignRequestHandler {
public:
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    std::optional<std::string> fault;
    SignRequest request;
    // When set, the text being parsed: a frase that stands in it in one piece, unescaped, is
    // noted in `frase_in_source` instead of copied into the request.
    std::string_view source;
    std::optional<std::string_view> frase_in_source;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code& ec) {
        if (depth_ == 0) {
            top_ = Top::object;
        } else if (!scalar_allowed(ec, "object")) {
            return false;
        }
        ++depth_;
        return true;
    }

    bool on_object_end(std::size_t, error_code& ec) {
        if (--depth_ == 0) {
            if (!seen_serial_) {
                return fail(ec, "missing field `serial`");
            }
            if (!seen_frase_) {
                return fail(ec, "missing field `frase`");
            }
        }
        return true;
    }

    bool on_array_begin(error_code& ec) {
        if (depth_ == 0) {
            top_ = Top::array;
        } else if (!scalar_allowed(ec, "array")) {
            return false;
        }
        ++depth_;
        return true;
    }

    bool on_array_end(std::size_t size, error_code& ec) {
        if (--depth_ == 0 && size != 2) {
            return fail(
                ec, chancela::format("invalid length {}, expected an array of 2 strings", size));
        }
        return true;
    }

    bool on_key_part(std::string_view part, std::size_t, error_code&) {
        if (depth_ == 1) {
            key_.append(part);
        }
        return true;
    }

    bool on_key(std::string_view part, std::size_t, error_code& ec) {
        if (depth_ != 1) {
            return true;
        }
        key_.append(part);
        target_ = nullptr;
        if (key_ == "serial" || key_ == "frase") {
            bool& seen = key_ == "serial" ? seen_serial_ : seen_frase_;
            if (seen) {
                return fail(ec, chancela::format("duplicate field `{}`", key_));
            }
            seen = true;
            target_ = key_ == "serial" ? &request.serial : &request.frase;
        }
        key_.clear();
        return true;
    }

    bool on_string_part(std::string_view part, std::size_t, error_code& ec) {
        if (!string_begin(ec)) {
            return false;
        }
        if (target_ != nullptr) {
            target_->append(part);
        }
        in_string_ = true;
        return true;
    }

    bool on_string(std::string_view part, std::size_t, error_code& ec) {
        const bool whole = !in_string_;
        if (!string_begin(ec)) {
            return false;
        }
        if (whole && target_ == &request.frase && within_source(part)) {
            frase_in_source = part;
        } else if (target_ != nullptr) {
            target_->append(part);
        }
        in_string_ = false;
        target_ = nullptr;
        return true;
    }

    bool on_number_part(std::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, std::string_view, error_code& ec) {
        return scalar_allowed(ec, "number");
    }
    bool on_uint64(std::uint64_t, std::string_view, error_code& ec) {
        return scalar_allowed(ec, "number");
    }
    bool on_double(double, std::string_view, error_code& ec) {
        return scalar_allowed(ec, "number");
    }
    bool on_bool(bool, error_code& ec) { return scalar_allowed(ec, "boolean"); }
    bool on_null(error_code& ec) { return scalar_allowed(ec, "null"); }
    bool on_comment_part(std::string_view, error_code&) { return true; }
    bool on_comment(std::string_view, error_code&) { return true; }

private:
    enum class Top { none, object, array };

    bool within_source(std::string_view part) const {
        const std::less_equal<const char*> not_after;
        return !source.empty() && not_after(source.data(), part.data()) &&
               not_after(part.data() + part.size(), source.data() + source.size());
    }

    bool fail(error_code& ec, std::string text) {
        fault = std::move(text);
        ec = boost::json::error::exception;
        return false;
    }

    // A value other than a string: fine when nested in an ignored member, a fault where the
    // record expects a string or at the top level.
    bool scalar_allowed(error_code& ec, std::string_view kind) {
        if (depth_ == 0) {
            return fail(
                ec, chancela::format(
                        "invalid type: {}, expected a SignRequest object or an array of 2 strings",
                        kind));
        }
        if (depth_ == 1 && top_ == Top::array) {
            return fail(ec, chancela::format("invalid type: {}, expected a string", kind));
        }
        if (depth_ == 1 && target_ != nullptr) {
            const char* name = target_ == &request.serial ? "serial" : "frase";
            return fail(
                ec, chancela::format("invalid type: {}, expected a string for `{}`", kind, name));
        }
        if (depth_ == 1) {
            target_ = nullptr;
        }
        return true;
    }

    // At the start of a string value: the array form takes its elements in order.
    bool string_begin(error_code& ec) {
        if (in_string_) {
            return true;
        }
        if (depth_ == 0) {
            return fail(
                ec, "invalid type: string, expected a SignRequest object or an array of 2 strings");
        }
        if (depth_ == 1 && top_ == Top::array) {
            if (elements_ == 2) {
                return fail(ec, "invalid length 3, expected an array of 2 strings");
            }
            target_ = elements_++ == 0 ? &request.serial : &request.frase;
        }
        return true;
    }

    Top top_ = Top::none;
    int depth_ = 0;
    std::string key_;
    std::string* target_ = nullptr;
    bool in_string_ = false;
    bool seen_serial_ = false;
    bool seen_frase_ = false;
    int elements_ = 0;
};

std::string position(std::string_view body, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < body.size(); ++i) {
        if (body[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return chancela::format("at line {} column {}", line, offset - line_start + 1);
}

// Parses `body`; with `in_place`, the handler notes a frase that stands in the body unescaped.
std::expected<SignRequestHandler, std::string> parse(std::string_view body, bool in_place) {
    boost::json::basic_parser<SignRequestHandler> parser{boost::json::parse_options{}};
    if (in_place) {
        parser.handler().source = body;
    }
    error_code ec;
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    if (ec) {
        const SignRequestHandler& handler = parser.handler();
        std::string what = handler.fault ? *handler.fault : ec.message();
        return std::unexpected(chancela::format("{} {}", what, position(body, used)));
    }
    const std::size_t rest = body.find_first_not_of(" \t\r\n", used);
    if (rest != std::string_view::npos) {
        return std::unexpected(chancela::format("trailing characters {}", position(body, rest)));
    }
    return std::move(parser.handler());
}

} // namespace

std::expected<SignRequest, std::string> parse_sign_request(std::string_view body) {
    auto parsed = parse(body, false);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    return std::move(parsed->request);
}

std::expected<SignRequest, std::string> take_sign_request(std::string body) {
    auto parsed = parse(body, true);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    SignRequest request = std::move(parsed->request);
    if (const auto frase = parsed->frase_in_source) {
        const auto begin = static_cast<std::size_t>(frase->data() - body.data());
        body.erase(begin + frase->size());
        body.erase(0, begin);
        request.frase = std::move(body);
    }
    return request;
}

std::expected<PdfRequest, std::string> take_pdf_request(std::string body) {
    // The optional members of PdfRequest will be read here, beside the two of every signing
    // request; until then they are skipped like any other member.
    return transform(take_sign_request(std::move(body)), [](SignRequest request) {
        return PdfRequest{std::move(request.serial), std::move(request.frase)};
    });
}

} // namespace chancela::http
