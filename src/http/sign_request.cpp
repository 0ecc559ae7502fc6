#include "http/sign_request.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "comum/signature_profile.hpp"
#include "comum/text.hpp"
#include "http/request_options.hpp"

namespace chancela::http {
namespace {

using boost::json::error_code;

// A member of the object form that a route reads besides "serial" and "frase", with its value.
struct Option {
    std::string_view key;
    boost::json::value value;
};

// Event handler for Boost.JSON's parser that builds a SignRequest and stops at the first
// semantic fault. The values of the keys named in `options` are kept whole, whatever their type;
// those of other keys are skipped.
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
    // The keys kept, and what they held (in the order met).
    std::span<const std::string_view> options;
    std::vector<Option> kept;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code& ec) {
        if (keeping_) {
            ++depth_;
            kept_keys_.emplace_back();
            return true;
        }
        if (depth_ == 0) {
            top_ = Top::object;
        } else if (!scalar_allowed(ec, "object")) {
            return false;
        }
        ++depth_;
        return true;
    }

    bool on_object_end(std::size_t size, error_code& ec) {
        if (keeping_) {
            --depth_;
            kept_keys_.pop_back();
            return keep([&] { value_->push_object(size); });
        }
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
        if (keeping_) {
            ++depth_;
            return true;
        }
        if (depth_ == 0) {
            top_ = Top::array;
        } else if (!scalar_allowed(ec, "array")) {
            return false;
        }
        ++depth_;
        return true;
    }

    bool on_array_end(std::size_t size, error_code& ec) {
        if (keeping_) {
            --depth_;
            return keep([&] { value_->push_array(size); });
        }
        if (--depth_ == 0 && size != 2) {
            return fail(
                ec, chancela::format("invalid length {}, expected an array of 2 strings", size));
        }
        return true;
    }

    bool on_key_part(std::string_view part, std::size_t, error_code&) {
        if (keeping_) {
            value_->push_chars(part);
        }
        if (keeping_ || depth_ == 1) {
            key_.append(part);
        }
        return true;
    }

    bool on_key(std::string_view part, std::size_t, error_code& ec) {
        if (keeping_) {
            // A kept value is read whole: a key twice in one of its objects would be read either
            // way by different readers, so it is refused as a repeated member is.
            key_.append(part);
            if (!kept_keys_.back().insert(key_).second) {
                return fail(ec, chancela::format("duplicate field `{}`", shown_key(key_)));
            }
            key_.clear();
            value_->push_key(part);
            return true;
        }
        if (depth_ != 1) {
            return true;
        }
        key_.append(part);
        target_ = nullptr;
        if (const auto option = std::ranges::find(options, key_); option != options.end()) {
            if (std::ranges::any_of(kept, [&](const Option& o) { return o.key == key_; })) {
                return fail(ec, chancela::format("duplicate field `{}`", key_));
            }
            kept.push_back({*option, nullptr});
            keeping_ = true;
            if (!value_) {
                value_ = std::make_unique<boost::json::value_stack>();
            }
            value_->reset();
            key_.clear();
            return true;
        }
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
        if (keeping_) {
            value_->push_chars(part);
            return true;
        }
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
        if (keeping_) {
            return keep([&] { value_->push_string(part); });
        }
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
    bool on_int64(std::int64_t n, std::string_view, error_code& ec) {
        return keeping_ ? keep([&] { value_->push_int64(n); }) : scalar_allowed(ec, "number");
    }
    bool on_uint64(std::uint64_t n, std::string_view, error_code& ec) {
        return keeping_ ? keep([&] { value_->push_uint64(n); }) : scalar_allowed(ec, "number");
    }
    bool on_double(double n, std::string_view, error_code& ec) {
        return keeping_ ? keep([&] { value_->push_double(n); }) : scalar_allowed(ec, "number");
    }
    bool on_bool(bool b, error_code& ec) {
        return keeping_ ? keep([&] { value_->push_bool(b); }) : scalar_allowed(ec, "boolean");
    }
    bool on_null(error_code& ec) {
        return keeping_ ? keep([&] { value_->push_null(); }) : scalar_allowed(ec, "null");
    }
    bool on_comment_part(std::string_view, error_code&) { return true; }
    bool on_comment(std::string_view, error_code&) { return true; }

private:
    enum class Top { none, object, array };

    // Adds one piece to the value being kept; once it is whole (back at the member's level) it
    // becomes the option's value.
    template <typename Push> bool keep(Push push) {
        push();
        if (depth_ == 1) {
            kept.back().value = value_->release();
            keeping_ = false;
        }
        return true;
    }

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
    bool keeping_ = false;
    std::unique_ptr<boost::json::value_stack> value_;        // kept values are built here
    std::vector<std::unordered_set<std::string>> kept_keys_; // of each object open in a kept value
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

// Parses `body`, keeping the members named in `options`; with `in_place`, the handler notes a
// frase that stands in the body unescaped.
std::expected<SignRequestHandler, std::string>
parse(std::string_view body, bool in_place, std::span<const std::string_view> options = {}) {
    boost::json::basic_parser<SignRequestHandler> parser{boost::json::parse_options{}};
    if (in_place) {
        parser.handler().source = body;
    }
    parser.handler().options = options;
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

// Reads the request, keeping `options`; the frase moves into the body's own buffer when it
// stands in it unescaped.
std::expected<std::pair<SignRequest, std::vector<Option>>, std::string>
take(std::string body, std::span<const std::string_view> options) {
    auto parsed = parse(body, true, options);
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
    return std::pair{std::move(request), std::move(parsed->kept)};
}

// The signature profile a "perfil" member names.
std::expected<SignatureProfile, std::string> profile_of(const boost::json::value& value) {
    if (const boost::json::string* text = value.if_string()) {
        return profile_named({text->data(), text->size()});
    }
    return std::unexpected(profile_refused());
}

// The numbers of an array; nothing for any other value or an array holding anything else.
std::optional<std::vector<double>> numbers_of(const boost::json::value& value) {
    const boost::json::array* array = value.if_array();
    if (array == nullptr) {
        return std::nullopt;
    }
    std::vector<double> numbers;
    for (const boost::json::value& number : *array) {
        if (!number.is_number()) {
            return std::nullopt;
        }
        numbers.push_back(number.to_number<double>());
    }
    return numbers;
}

// The seal an "aparencia" member places: {"pagina": n} with n a whole number other than 0, and
// optionally "retangulo": four numbers. Other members are ignored.
std::expected<SealPlacement, std::string> seal_of(const boost::json::value& value) {
    constexpr RequestForm form = RequestForm::json_body;
    const boost::json::object* object = value.if_object();
    if (object == nullptr) {
        return std::unexpected(seal_refused("o valor não é um objeto", form));
    }
    const boost::json::value* page = object->if_contains("pagina");
    if (page == nullptr) {
        return std::unexpected(seal_refused(seal_page_missing, form));
    }
    const auto number = page->is_int64() ? std::optional(page->get_int64()) : std::nullopt;
    const auto page_number = seal_page(number, form);
    if (!page_number) {
        return std::unexpected(page_number.error());
    }
    SealPlacement placement{*page_number, std::nullopt};
    if (const boost::json::value* rectangle = object->if_contains("retangulo")) {
        const auto numbers = numbers_of(*rectangle);
        const auto corners = seal_rectangle(
            numbers ? std::optional<std::span<const double>>(*numbers) : std::nullopt, form);
        if (!corners) {
            return std::unexpected(corners.error());
        }
        placement.rectangle = *corners;
    }
    return placement;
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
    auto taken = take(std::move(body), {});
    if (!taken) {
        return std::unexpected(std::move(taken.error()));
    }
    return std::move(taken->first);
}

std::expected<PdfRequest, PdfRequestFault> take_pdf_request(std::string body) {
    auto taken = take(std::move(body), pdf_option_keys);
    if (!taken) {
        return std::unexpected(
            PdfRequestFault{PdfRequestFault::Kind::malformed, std::move(taken.error())});
    }
    auto& [request, kept] = *taken;
    PdfRequest pdf{std::move(request.serial), std::move(request.frase), std::nullopt, std::nullopt};
    const auto refused = [](std::string text) {
        return std::unexpected(
            PdfRequestFault{PdfRequestFault::Kind::option_refused, std::move(text)});
    };
    for (const Option& option : kept) {
        if (option.key == "perfil") {
            auto profile = profile_of(option.value);
            if (!profile) {
                return refused(std::move(profile.error()));
            }
            pdf.perfil = *profile;
        } else if (option.key == "aparencia") {
            auto seal = seal_of(option.value);
            if (!seal) {
                return refused(std::move(seal.error()));
            }
            pdf.aparencia = *seal;
        }
    }
    return pdf;
}

} // namespace chancela::http
