// The JSON body of the POST routes: the input is the body after content decoding, read by
// parse_sign_request and by the body reader that wraps it (read_sign_request), and by
// take_pdf_request, which also keeps the members /sign_pdf reads ("perfil", "aparencia"), each
// checked against a plain parse; a member the reader reads and this target does not know fails
// every input, so the corpus replay in the test suite catches it.
//  - a request read from the body is also what a plain Boost.JSON parse finds in it: the
//    "serial" and "frase" texts of an object, or the two texts of an array; both are UTF-8;
//  - an object with "serial" and "frase" texts, or an array of two texts, is refused only for a
//    repeated member;
//  - every refusal is one of the reader's own texts or a JSON syntax error, followed by a line
//    and column that lie inside the body (a "trailing characters" position is on a character
//    that is not white space);
//  - the body reader gives the same request, or a 400 fault in plain text that carries the
//    parser's refusal.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "check.hpp"
#include "comum/seal_placement.hpp"
#include "comum/signature_profile.hpp"
#include "http/body_reader.hpp"
#include "http/sign_request.hpp"
#include "text.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using chancela::fuzz::printable;
using chancela::fuzz::valid_utf8;
using chancela::http::PdfRequest;
using chancela::http::PdfRequestFault;
using chancela::http::SignRequest;

// The reader's own faults; anything else must be one of the JSON parser's errors.
const std::regex& own_fault() {
    static const std::regex pattern(
        "missing field `(serial|frase)`"
        "|duplicate field `(serial|frase)`"
        "|invalid length [0-9]+, expected an array of 2 strings"
        "|invalid type: (object|array|number|boolean|null|string), expected (a SignRequest object "
        "or an array of 2 strings|a string|a string for `(serial|frase)`)"
        "|trailing characters");
    return pattern;
}

bool parser_error(std::string_view text) {
    using boost::json::error;
    for (const error e :
         {error::syntax, error::extra_data, error::incomplete, error::exponent_overflow,
          error::too_deep, error::illegal_leading_surrogate, error::illegal_trailing_surrogate,
          error::expected_hex_digit, error::expected_utf16_escape}) {
        if (text == boost::json::make_error_code(e).message()) {
            return true;
        }
    }
    return false;
}

// Splits "<what> at line L column C" and turns the position into an offset of the body.
struct Refusal {
    std::string what;
    std::size_t offset;
};

std::optional<Refusal> split_refusal(std::string_view body, const std::string& refusal) {
    static const std::regex pattern("(.*) at line ([1-9][0-9]{0,9}) column ([1-9][0-9]{0,9})");
    std::smatch match;
    if (!std::regex_match(refusal, match, pattern)) {
        return std::nullopt;
    }
    const std::size_t line = std::stoull(match[2].str());
    const std::size_t column = std::stoull(match[3].str());
    std::size_t line_start = 0;
    for (std::size_t seen = 1; seen < line; ++seen) {
        const std::size_t newline = body.find('\n', line_start);
        if (newline == std::string_view::npos) {
            return std::nullopt; // no such line
        }
        line_start = newline + 1;
    }
    const std::size_t offset = line_start + column - 1;
    if (offset > body.size() ||
        body.substr(line_start, column - 1).find('\n') != std::string_view::npos) {
        return std::nullopt; // no such column
    }
    return Refusal{match[1].str(), offset};
}

// The request a plain parse finds, when the body has one of the two shapes.
std::optional<SignRequest> shape_of(const boost::json::value& value) {
    if (value.is_object()) {
        const auto* serial = value.get_object().if_contains("serial");
        const auto* frase = value.get_object().if_contains("frase");
        if (serial != nullptr && frase != nullptr && serial->is_string() && frase->is_string()) {
            return SignRequest{std::string(serial->get_string()), std::string(frase->get_string())};
        }
    } else if (value.is_array()) {
        const auto& array = value.get_array();
        if (array.size() == 2 && array[0].is_string() && array[1].is_string()) {
            return SignRequest{std::string(array[0].get_string()),
                               std::string(array[1].get_string())};
        }
    }
    return std::nullopt;
}

// What this target knows of each member the PDF reader reads besides "serial" and "frase":
// whether a plain parse's value of it is taken, how a refusal of it starts, and whether the
// request holds what that value (or its absence) asks for.
struct OptionOracle {
    std::string_view key;
    std::string_view refusal;
    bool (*taken)(const boost::json::value&);
    bool (*holds)(const PdfRequest&, const boost::json::value*);
};

std::optional<chancela::SignatureProfile> profile_named(const boost::json::value& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    return chancela::signature_profile_named(
        {value.get_string().data(), value.get_string().size()});
}

// {"pagina": a whole number other than 0, "retangulo" (optional): four finite numbers}.
std::optional<chancela::SealPlacement> seal_in(const boost::json::value& value) {
    const boost::json::object* object = value.if_object();
    const boost::json::value* page = object ? object->if_contains("pagina") : nullptr;
    if (page == nullptr || !page->is_int64() || page->get_int64() == 0) {
        return std::nullopt;
    }
    chancela::SealPlacement seal{page->get_int64(), std::nullopt};
    if (const boost::json::value* rectangle = object->if_contains("retangulo")) {
        const boost::json::array* numbers = rectangle->if_array();
        if (numbers == nullptr || numbers->size() != 4) {
            return std::nullopt;
        }
        std::array<double, 4> corners{};
        for (std::size_t i = 0; i < 4; ++i) {
            if (!(*numbers)[i].is_number() || !std::isfinite((*numbers)[i].to_number<double>())) {
                return std::nullopt;
            }
            corners[i] = (*numbers)[i].to_number<double>();
        }
        seal.rectangle = corners;
    }
    return seal;
}

constexpr OptionOracle option_oracles[] = {
    {"perfil", "Perfil de assinatura inválido: ",
     [](const boost::json::value& v) { return profile_named(v).has_value(); },
     [](const PdfRequest& pdf, const boost::json::value* v) {
         return pdf.perfil == (v ? profile_named(*v) : std::nullopt);
     }},
    {"aparencia",
     "Aparência inválida: ", [](const boost::json::value& v) { return seal_in(v).has_value(); },
     [](const PdfRequest& pdf, const boost::json::value* v) {
         const auto seal = v ? seal_in(*v) : std::nullopt;
         return pdf.aparencia.has_value() == seal.has_value() &&
                (!seal || (pdf.aparencia->page == seal->page &&
                           pdf.aparencia->rectangle == seal->rectangle));
     }},
};

const OptionOracle* oracle_of(std::string_view key) {
    const auto found = std::ranges::find(option_oracles, key, &OptionOracle::key);
    return found == std::ranges::end(option_oracles) ? nullptr : found;
}

// The reader stops at the first option, in the body's order, whose value it does not take: the
// request is refused with that option's text; without one, every option is as the body gives it.
void check_options(const std::expected<PdfRequest, PdfRequestFault>& pdf,
                   const boost::json::object* members, const std::string& shown) {
    const std::string refusal = pdf ? std::string() : pdf.error().text;
    if (members != nullptr) {
        for (const auto& member : *members) {
            const OptionOracle* oracle = oracle_of(member.key());
            if (oracle == nullptr) {
                continue;
            }
            if (!oracle->taken(member.value())) {
                FUZZ_CHECK(!pdf && pdf.error().kind == PdfRequestFault::Kind::option_refused &&
                               refusal.starts_with(oracle->refusal),
                           "`" + std::string(oracle->key) + "` refused with \"" +
                               printable(refusal, 200) + "\"" + shown);
                return;
            }
        }
    }
    FUZZ_CHECK(pdf.has_value(), "an option refused that a plain parse takes: \"" +
                                    printable(refusal, 200) + "\"" + shown);
    for (const OptionOracle& oracle : option_oracles) {
        const boost::json::value* value = members ? members->if_contains(oracle.key) : nullptr;
        FUZZ_CHECK(oracle.holds(*pdf, value), "`" + std::string(oracle.key) +
                                                  "` read otherwise than a plain parse finds it" +
                                                  shown);
    }
}

class FixedBody : public chancela::http::BodySource {
public:
    explicit FixedBody(std::string_view body) : body_(body) {}
    asio::awaitable<std::expected<std::string, chancela::http::BodyReadFault>>
    read(std::size_t limit) override {
        if (body_.size() > limit) {
            co_return std::unexpected(
                chancela::http::BodyReadFault{chancela::http::BodyReadFault::Kind::too_large,
                                              chancela::http::Status::payload_too_large,
                                              {}});
        }
        co_return std::string(body_);
    }
    // The JSON reader never streams; kept whole for the interface's sake.
    asio::awaitable<std::expected<std::uint64_t, chancela::http::BodyReadFault>>
    stream(std::uint64_t limit, const chancela::http::BodySink& sink) override {
        using Fault = chancela::http::BodyReadFault;
        if (body_.size() > limit) {
            co_return std::unexpected(
                Fault{Fault::Kind::too_large, chancela::http::Status::payload_too_large, {}});
        }
        for (std::string_view rest = body_; !rest.empty();) {
            const std::string_view piece = rest.substr(0, 65536);
            if (auto taken = sink(piece); !taken) {
                co_return std::unexpected(Fault{Fault::Kind::stopped,
                                                chancela::http::Status::bad_request,
                                                std::move(taken.error())});
            }
            rest.remove_prefix(piece.size());
        }
        co_return body_.size();
    }

private:
    std::string_view body_;
};

std::optional<std::expected<SignRequest, chancela::http::RequestFault>>
read_through_reader(std::string_view body) {
    static asio::io_context context{1};
    static const chancela::http::RequestHead head = [] {
        chancela::http::RequestHead h;
        h.method(bhttp::verb::post);
        h.target("/sign_bytes");
        h.version(11);
        h.set(bhttp::field::content_type, "application/json");
        return h;
    }();
    FixedBody source(body);
    std::optional<std::expected<SignRequest, chancela::http::RequestFault>> result;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            result = co_await chancela::http::read_sign_request(head, source);
        },
        asio::detached);
    context.run();
    context.restart();
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string shown = " (body \"" + printable(body, 200) + "\")";

    const auto request = chancela::http::parse_sign_request(body);
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(body, ec);
    const std::optional<SignRequest> shape = ec ? std::nullopt : shape_of(value);

    if (request) {
        FUZZ_CHECK(valid_utf8(request->serial) && valid_utf8(request->frase),
                   "a field is not UTF-8" + shown);
        FUZZ_CHECK(shape.has_value(), "a request from a body of another shape" + shown);
        FUZZ_CHECK(request->serial == shape->serial && request->frase == shape->frase,
                   "request (\"" + printable(request->serial) + "\", \"" +
                       printable(request->frase) + "\"), a plain parse finds (\"" +
                       printable(shape->serial) + "\", \"" + printable(shape->frase) + "\")" +
                       shown);
    } else {
        const auto refusal = split_refusal(body, request.error());
        FUZZ_CHECK(refusal.has_value(), "refusal without a position in the body: \"" +
                                            printable(request.error(), 200) + "\"" + shown);
        FUZZ_CHECK(std::regex_match(refusal->what, own_fault()) || parser_error(refusal->what),
                   "unknown refusal \"" + printable(request.error(), 200) + "\"" + shown);
        if (refusal->what == "trailing characters") {
            FUZZ_CHECK(refusal->offset < body.size() &&
                           std::string_view(" \t\r\n").find(body[refusal->offset]) ==
                               std::string_view::npos,
                       "trailing characters at white space or past the end: \"" + request.error() +
                           "\"" + shown);
        }
        if (shape) {
            // Only a repeated member: a plain parse keeps one of its values.
            FUZZ_CHECK(value.is_object() && (refusal->what.starts_with("duplicate field") ||
                                             refusal->what.starts_with("invalid type: ")),
                       "refused a request of the right shape: \"" + request.error() + "\"" + shown);
        }
    }

    // The reading of /sign_pdf: the same request, whose options are what a plain parse finds.
    for (const std::string_view key : chancela::http::pdf_option_keys) {
        FUZZ_CHECK(oracle_of(key) != nullptr, "the PDF reader reads `" + std::string(key) +
                                                  "`, which this target does not know");
    }
    const auto pdf = chancela::http::take_pdf_request(std::string(body));
    if (pdf || pdf.error().kind == PdfRequestFault::Kind::option_refused) {
        // A body that reads: the request a signing request reads, with its options.
        FUZZ_CHECK(request && (!pdf || (pdf->serial == request->serial &&
                                        pdf->pdf_base64 == request->frase)),
                   "the PDF request differs from the signing request" + shown);
        check_options(pdf, value.is_object() ? &value.get_object() : nullptr, shown);
    } else {
        // Refused for an option given twice, or for a key (any name, "frase" too) twice inside
        // an option's value, which a plain parse cannot tell, at a place in the body.
        const std::string& error = pdf.error().text;
        const bool duplicate_option =
            std::ranges::any_of(chancela::http::pdf_option_keys, [&](std::string_view key) {
                return error.starts_with("duplicate field `" + std::string(key) + "`");
            });
        const bool duplicate_inside =
            error.starts_with("duplicate field `") && split_refusal(body, error).has_value();
        FUZZ_CHECK(duplicate_option || duplicate_inside || (!request && error == request.error()),
                   "the PDF request is refused otherwise: \"" + printable(error, 200) + "\"" +
                       shown);
    }

    const auto read = read_through_reader(body);
    FUZZ_CHECK(read.has_value(), "the body reader did not finish");
    if (request) {
        FUZZ_CHECK(read->has_value() && (*read)->serial == request->serial &&
                       (*read)->frase == request->frase,
                   "the body reader gave another result than the parser" + shown);
    } else {
        FUZZ_CHECK(!read->has_value(), "the body reader took a body the parser refused" + shown);
        const chancela::http::RequestFault& fault = read->error();
        FUZZ_CHECK(fault.status == bhttp::status::bad_request &&
                       fault.form == chancela::http::RequestFault::Form::plain_text &&
                       fault.text == "Json deserialize error: " + request.error(),
                   "fault " + std::to_string(static_cast<unsigned>(fault.status)) + " \"" +
                       printable(fault.text, 200) + "\"" + shown);
    }
    return 0;
}
