#include "http/handlers.hpp"

#include <boost/beast/http/field.hpp>

#include "comum/base64.hpp"
#include "comum/console.hpp"

namespace chancela::http {
namespace {

using Assinatura = Backends::Assinatura;

// How a route writes an error text: a bare JSON string or an {"error": ...} object.
enum class ErrorShape { string, object };

std::string error_body(ErrorShape shape, std::string_view text) {
    return shape == ErrorShape::string ? json_string(text) : error_object(text);
}

// A back end's result; nothing when it ended abnormally (it threw).
template <typename Value> using Result = std::optional<std::expected<Value, std::string>>;

// The common frame of the signing routes: back-end error texts are 400, an abnormal end is 500.
// `on_value` may take the value's parts (the reply of a PDF is built in its Base64 text).
template <typename Value, typename OnValue>
Response shape_result(Result<Value>& result, ErrorShape shape, OnValue on_value) {
    if (!result) {
        return json_reply(Status::internal_server_error, error_body(shape, internal_error()));
    }
    if (!*result) {
        return json_reply(Status::bad_request, error_body(shape, result->error()));
    }
    return json_reply(Status::ok, on_value(**result));
}

// The record of a request about to reach its back end, while the context has a sink.
std::optional<Activity> begin_activity(const HandlerContext& context, std::string_view route,
                                       std::optional<std::string> serial) {
    if (context.activity == nullptr || !*context.activity) {
        return std::nullopt;
    }
    Activity activity;
    if (const auto origin = context.head.find(boost::beast::http::field::origin);
        origin != context.head.end()) {
        activity.origin = std::string(origin->value());
    }
    activity.route = route;
    activity.serial = std::move(serial);
    return activity;
}

// Completes the record with the reply's status and the outcome.
template <typename Value>
void settle_activity(std::optional<Activity>& activity, const Result<Value>& result,
                     const Response& res) {
    if (!activity) {
        return;
    }
    activity->status = res.result_int();
    activity->outcome = !result ? internal_error() : !*result ? result->error() : "ok";
}

template <typename Value>
void finish_activity(const HandlerContext& context, std::optional<Activity>& activity,
                     const Result<Value>& result, const Response& res) {
    settle_activity(activity, result, res);
    if (activity) {
        (*context.activity)(*activity);
    }
}

// A signing route's reply and its record, both made on the pool's thread beside the back end:
// hashing and framing a result of some MiB never hold the worker's event loop, and the result is
// read on the thread that wrote it.
struct Answer {
    Response reply;
    std::optional<Activity> activity;
};

// Runs the back end on the pool: `run` calls it with the request and, given where, fills in the
// record's SHA-256 of what is signed; with a record, `evidence` fills in what the result tells
// before `on_value` makes the reply of it.
template <typename Value, typename Run, typename Evidence, typename OnValue>
boost::asio::awaitable<std::optional<Answer>>
answer_on_pool(BlockingPool& pool, const Run& run, SignRequest request,
               std::optional<Activity> activity, ErrorShape shape, Evidence evidence,
               OnValue on_value) {
    return run_blocking(pool, [run, request = std::move(request), activity = std::move(activity),
                               shape, evidence, on_value]() mutable {
        Result<Value> result;
        try {
            result.emplace(run(std::move(request), activity ? &activity->sha256 : nullptr));
        } catch (...) {
            // An abnormal end: the reply is the internal error.
        }
        if (activity && result && *result) {
            evidence(**result, *activity);
        }
        Answer answer{shape_result(result, shape, on_value), std::move(activity)};
        settle_activity(answer.activity, result, answer.reply);
        return answer;
    });
}

// GCC 12 takes the sized operator delete of Asio's coroutine frame for a mismatch with its
// operator new once it inlines both (GCC bug 109224); the pair is correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The frame of the three signing routes: read the request, run the back end on the pool, send
// its reply and record the request.
template <typename Value, typename Run, typename Evidence, typename OnValue>
boost::asio::awaitable<Response> sign_route(HandlerContext context, std::string_view route, Run run,
                                            ErrorShape shape, Evidence evidence, OnValue on_value,
                                            bool announce) {
    auto request = co_await read_sign_request(context.head, context.body);
    if (!request) {
        co_return std::move(request.error());
    }
    std::optional<Activity> activity = begin_activity(context, route, request->serial);
    if (announce) {
        console::err("Iniciando função de assinatura...");
    }
    auto answer = co_await answer_on_pool<Value>(context.pool, run, std::move(*request), activity,
                                                 shape, evidence, on_value);
    if (announce) {
        console::err("consultou...");
    }
    if (!answer) {
        // The pool shut down first, or the reply could not be made.
        Result<Value> none;
        Response res = shape_result(none, shape, on_value);
        finish_activity(context, activity, none, res);
        co_return res;
    }
    if (answer->activity) {
        (*context.activity)(*answer->activity);
    }
    co_return std::move(answer->reply);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// How a store back end runs: the record's SHA-256 comes from the frase, by `what_is_signed`.
template <typename WhatIsSigned>
auto store_signing(const std::function<Assinatura(std::string, std::string)>& backend,
                   WhatIsSigned what_is_signed) {
    return [backend, what_is_signed](SignRequest request, std::optional<std::string>* sha256) {
        if (sha256 != nullptr) {
            *sha256 = what_is_signed(request.frase);
        }
        return backend(std::move(request.serial), std::move(request.frase));
    };
}

std::string signature_of(const std::pair<std::string, std::string>& value) {
    return signature_reply(value.first, value.second);
}

void signature_evidence(const std::pair<std::string, std::string>& value, Activity& activity) {
    note_certificate(activity, value.second);
}

std::optional<std::string> challenge_sha256(const std::string& frase) {
    return sha256_hex({reinterpret_cast<const std::uint8_t*>(frase.data()), frase.size()});
}

// A digest given to sign_bytes is recorded as it is: it already is the document's SHA-256.
std::optional<std::string> given_digest(const std::string& frase) {
    const auto digest = base64::decode(frase);
    if (!digest || digest->size() != 32) {
        return std::nullopt;
    }
    return hex(*digest);
}

} // namespace

std::string internal_error() {
    return "Erro interno: " + std::string(blocking_failure);
}

Response json_reply(Status status, std::string body) {
    Response res{status, 11};
    res.set(boost::beast::http::field::content_type, "application/json");
    res.body() = std::move(body);
    return res;
}

boost::asio::awaitable<Response> certificates(const Backends& backends, HandlerContext context) {
    std::optional<Activity> activity = begin_activity(context, "/certificates", std::nullopt);
    const auto result = co_await run_blocking(context.pool, backends.listar_certificados);
    Response res;
    if (!result) {
        res = json_reply(Status::internal_server_error, json_string(internal_error()));
    } else if (!*result) {
        res = json_reply(Status::internal_server_error, json_string(result->error()));
    } else {
        std::vector<Certificado> listed;
        for (const CertificadoBruto& bruto : **result) {
            Certificado certificado = montar_certificado(bruto);
            if (certificado_utilizavel(certificado)) {
                listed.push_back(std::move(certificado));
            }
        }
        res = json_reply(Status::ok, certificate_array(listed));
    }
    finish_activity(context, activity, result, res);
    co_return res;
}

boost::asio::awaitable<Response> sign_challenge(const Backends& backends, HandlerContext context) {
    return sign_route<Assinatura::value_type>(
        context, "/sign_challenge", store_signing(backends.assinar_frase, challenge_sha256),
        ErrorShape::string, signature_evidence, signature_of, true);
}

boost::asio::awaitable<Response> sign_bytes(const Backends& backends, HandlerContext context) {
    return sign_route<Assinatura::value_type>(
        context, "/sign_bytes", store_signing(backends.assinar_dados, given_digest),
        ErrorShape::object, signature_evidence, signature_of, false);
}

boost::asio::awaitable<Response> sign_pdf(const Backends& backends, HandlerContext context) {
    // The back end tells the posted file's digest: it decodes and digests the file anyway.
    const auto run = [backend = backends.assinar_pdf](SignRequest request,
                                                      std::optional<std::string>* sha256) {
        std::optional<std::array<std::uint8_t, 32>> posted;
        auto result = backend(std::move(request.serial), std::move(request.frase), posted);
        if (sha256 != nullptr && posted) {
            *sha256 = hex(*posted);
        }
        return result;
    };
    return sign_route<SignedPdf>(
        context, "/sign_pdf", run, ErrorShape::object,
        [](const SignedPdf& signed_pdf, Activity& activity) {
            activity.signed_pdf_sha256 = signed_pdf.pdf_sha256 ? hex(*signed_pdf.pdf_sha256)
                                                               : decoded_sha256_hex(signed_pdf.pdf);
            note_certificate(activity, signed_pdf.certificado);
        },
        [](SignedPdf& signed_pdf) { return pdf_reply_in_place(std::move(signed_pdf.pdf)); }, false);
}

} // namespace chancela::http
