#include "http/handlers.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/beast/http/field.hpp>

#include "comum/base64.hpp"
#include "comum/console.hpp"
#include "comum/hex.hpp"
#include "http/replies.hpp"

namespace chancela::http {
namespace {

namespace bhttp = boost::beast::http;

// What a call gives the frame, on the pool thread: the reply's status, its body or, for an error,
// the text the route's shape writes, and the evidence for the record.
struct CallResult {
    Status status;
    std::string text;
    Evidence evidence;
};

// The result of a back end that ended abnormally (it threw) or never ran (the pool shut down
// first), with what the record knew before it.
CallResult abnormal_end(Evidence evidence = {}) {
    return {Status::internal_server_error, internal_error(), std::move(evidence)};
}

// A request read from its body and ready for its back end.
struct Call {
    std::optional<std::string> serial; // the serial asked for, for the record
    std::function<CallResult()> run;   // the back end, on the pool thread
    consent::Describe describe{};      // what a consent window tells of the request
};

// An error text as the route writes it.
std::string error_body(const Route& route, std::string_view text) {
    return route.errors == ErrorShape::string ? json_string(text) : error_object(text);
}

// One call's result made into the reply and into the record (when there is one).
struct Settled {
    Response reply;
    std::optional<Activity> record;
};

Settled settle(const Route& route, CallResult result, std::optional<Activity> record) {
    const bool ok = result.status == Status::ok;
    if (record) {
        record->status = static_cast<unsigned>(result.status);
        record->outcome = ok ? "ok" : result.text;
        note_evidence(*record, result.evidence);
    }
    std::string body = ok ? std::move(result.text) : error_body(route, result.text);
    return {json_reply(result.status, std::move(body)), std::move(record)};
}

// The reply to a request the route turns away before any back end runs; it is not recorded.
Response fault_reply(const Route& route, RequestFault fault) {
    if (fault.form == RequestFault::Form::plain_text) {
        return text_reply(fault.status, std::move(fault.text));
    }
    return json_reply(fault.status, error_body(route, fault.text));
}

Status refusal_status(consent::Refusal why) {
    switch (why) {
    case consent::Refusal::site_busy:
        return Status::too_many_requests;
    case consent::Refusal::busy:
        return Status::service_unavailable;
    case consent::Refusal::user:
    case consent::Refusal::caller_gone:
        break;
    }
    return Status::forbidden;
}

// Asks `gate` (none: every request may go on) whether the page of `origin` may have the
// request, noting how it was decided in the record; the refusal's result when it may not (403,
// or 429 and 503 for a request turned away because too many wait). A route that touches no
// certificate (no operation) is never asked about. Runs on the pool thread: a window waits for
// a person.
std::optional<CallResult>
consent_refusal(consent::Gate* gate, const std::optional<consent::Operation>& operation,
                const std::optional<std::string>& origin, const consent::Describe& describe,
                const std::stop_token& gone, std::optional<Activity>& record) {
    if (gate == nullptr || !operation) {
        return std::nullopt;
    }
    const auto decision = gate->decide(origin, *operation, describe, gone);
    if (!decision) {
        return std::nullopt;
    }
    if (record) {
        record->consent =
            Activity::Consent{std::string(decision->by), std::string(decision->answer)};
    }
    if (decision->allowed) {
        return std::nullopt;
    }
    return CallResult{refusal_status(decision->why), decision->refusal, {}};
}

// GCC 12 takes the sized operator delete of Asio's coroutine frame for a mismatch with its
// operator new once it inlines both into this coroutine (GCC bug 109224); the pair is correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The frame of every route that reaches a back end: runs the call on the pool, where its result
// becomes the reply and the record beside the back end (a result of some MiB is never framed on
// the event loop), then hands the record to the sink.
// GCC 12 destroys twice an object made in a co_await expression and passed by value to the
// coroutine awaited there: such arguments (the call here, the task below) are named first.
boost::asio::awaitable<Response> serve_call(const Route& route, HandlerContext context, Call call) {
    std::optional<std::string> origin;
    if (const auto field = context.head.find(bhttp::field::origin); field != context.head.end()) {
        origin = std::string(field->value());
    }
    std::optional<Activity> record;
    if (context.activity != nullptr && *context.activity) {
        record.emplace();
        record->origin = origin;
        record->route = route.path;
        record->serial = std::move(call.serial);
    }
    auto settle_there = [&route, run = std::move(call.run), describe = std::move(call.describe),
                         gate = context.consent, origin = std::move(origin), record,
                         // Only a request that may wait for a window watches its connection.
                         gone = context.consent != nullptr && route.operation
                                    ? context.body.caller_gone()
                                    : std::stop_token()]() mutable {
        if (auto refusal = consent_refusal(gate, route.operation, origin, describe, gone, record)) {
            return settle(route, std::move(*refusal), std::move(record));
        }
        CallResult result = abnormal_end();
        try {
            result = run();
        } catch (...) {
            // An abnormal end: the record still tells how the request was decided.
        }
        return settle(route, std::move(result), std::move(record));
    };
    auto settled = co_await run_blocking(context.pool, std::move(settle_there));
    if (!settled) {
        // The pool shut down before the call ran, or its result could not be made.
        settled.emplace(settle(route, abnormal_end(), std::move(record)));
    }
    if (settled->record) {
        (*context.activity)(*settled->record);
    }
    co_return std::move(settled->reply);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The store routes' back ends: (serial, frase) to (signature, certificate).
using StoreBackend = std::function<StoreSignature(std::string, std::string)>;

// The SHA-256 the record keeps of what the store signs for a frase; nothing when the frase says
// none.
using WhatIsSigned = std::optional<Sha256> (*)(std::string_view frase);

// A challenge's UTF-8 bytes are what is signed.
std::optional<Sha256> challenge_digest(std::string_view frase) {
    return sha256(frase);
}

// A digest given to sign_bytes is recorded as it is: it already is the document's SHA-256.
std::optional<Sha256> given_digest(std::string_view frase) {
    const auto digest = base64::decode(frase);
    if (!digest || digest->size() != Sha256{}.size()) {
        return std::nullopt;
    }
    Sha256 given{};
    std::ranges::copy(*digest, given.begin());
    return given;
}

// A store route's back end run for the request: what the record keeps of it comes from the
// frase by `what_is_signed`, and from the signature its certificate.
CallResult sign_in_store(const StoreBackend& backend, SignRequest request,
                         WhatIsSigned what_is_signed) {
    Evidence evidence;
    evidence.sha256 = what_is_signed(request.frase);
    StoreSignature signature;
    try {
        signature = backend(std::move(request.serial), std::move(request.frase));
    } catch (...) {
        // The record still tells what was to be signed.
        return abnormal_end(std::move(evidence));
    }
    if (!signature) {
        return {Status::bad_request, std::move(signature.error()), std::move(evidence)};
    }
    evidence.certificate = std::move(signature->names);
    return {Status::ok, signature_reply(signature->assinatura, signature->certificado),
            std::move(evidence)};
}

// What a consent window tells of the certificate asked for by `serial`: the holder and document
// of `found`, or the serial alone.
consent::CertificateFacts certificate_facts(std::string serial,
                                            const std::optional<Certificado>& found) {
    if (!found) {
        return {std::move(serial), {}, {}};
    }
    return {std::move(serial), found->nome, found->documento};
}

// The listed certificate of `serial`: the first whose serial matches it, with or without the zero
// octet the store form puts in front.
std::optional<Certificado> listed_certificate(const CertificateList& listed,
                                              std::string_view serial) {
    if (!listed) {
        return std::nullopt;
    }
    const std::string_view short_form = serial.starts_with("00") ? serial.substr(2) : serial;
    for (const CertificadoBruto& bruto : *listed) {
        if (serial_confere(serial, bruto.serial) || serial_confere(short_form, bruto.serial)) {
            return montar_certificado(bruto);
        }
    }
    return std::nullopt;
}

Call store_call(const Backends& backends, const StoreBackend& backend, SignRequest request,
                WhatIsSigned what_is_signed) {
    std::string serial = request.serial;
    auto describe = [listar = backends.listar_certificados, serial](consent::Question& question) {
        question.certificate =
            certificate_facts(serial, listar ? listed_certificate(listar(), serial) : std::nullopt);
    };
    return {std::move(serial),
            [backend, what_is_signed, request = std::move(request)]() mutable {
                return sign_in_store(backend, std::move(request), what_is_signed);
            },
            std::move(describe)};
}

// A /sign_pdf request on its way to its back end. Its document is decoded from the Base64 text
// once, on the pool thread, by the first that needs it: the consent window's description or the
// back end, which then takes the same bytes and digest.
class PdfCall {
public:
    explicit PdfCall(PdfRequest request) : request_(std::move(request)) {}

    const std::string& serial() const { return request_.serial; }

    // The document, decoded in the text's own buffer, or why its text does not decode.
    const std::expected<PostedFile, std::string>& document() {
        if (!document_) {
            document_.emplace(decode_posted_file(std::move(request_.pdf_base64)));
        }
        return *document_;
    }

    // The request as the back end takes it; the call is spent afterwards.
    PdfToSign take() {
        (void)document();
        return {std::move(request_.serial), std::move(*document_), request_.perfil,
                request_.aparencia};
    }

private:
    PdfRequest request_;
    std::optional<std::expected<PostedFile, std::string>> document_;
};

CallResult sign_pdf_with(const std::function<Backends::Pdf(PdfToSign)>& backend,
                         PdfToSign request) {
    // What the record keeps should the back end end abnormally.
    Evidence known;
    known.profile = request.perfil;
    if (request.document) {
        known.sha256 = request.document->sha256();
    }
    Backends::Pdf outcome;
    try {
        outcome = backend(std::move(request));
    } catch (...) {
        return abnormal_end(std::move(known));
    }
    auto& [result, evidence] = outcome;
    evidence.profile = known.profile;
    if (!result) {
        return {Status::bad_request, std::move(result.error()), std::move(evidence)};
    }
    if (!evidence.signed_pdf_sha256) {
        // A back end that cannot tell the signed file's digest: it is worked out from the text.
        evidence.signed_pdf_sha256 = decoded_sha256(result->pdf);
    }
    // The reply is built in the Base64 text's own buffer.
    return {Status::ok, pdf_reply_in_place(std::move(result->pdf)), std::move(evidence)};
}

Call pdf_call(const Backends& backends, PdfRequest request) {
    std::string serial = request.serial;
    auto call = std::make_shared<PdfCall>(std::move(request));
    auto describe = [read = backends.certificate_der_for, call](consent::Question& question) {
        const auto der = read ? read(call->serial()) : std::nullopt;
        question.certificate = certificate_facts(
            call->serial(),
            der ? std::optional(montar_certificado(extrair_certificado(*der))) : std::nullopt);
        if (const auto& document = call->document()) {
            if (const auto digest = document->sha256()) {
                question.pdf = consent::PdfFacts{document->bytes.size(), hex(*digest)};
            }
        }
    };
    return {std::move(serial),
            [backend = backends.assinar_pdf, call] { return sign_pdf_with(backend, call->take()); },
            std::move(describe)};
}

// The listing's reply: the entries certificado_utilizavel accepts, as records, in store order.
// Its errors are 500.
CallResult usable_certificates(CertificateList listed) {
    if (!listed) {
        return {Status::internal_server_error, std::move(listed.error()), {}};
    }
    std::vector<Certificado> usable;
    for (const CertificadoBruto& bruto : *listed) {
        Certificado certificado = montar_certificado(bruto);
        if (certificado_utilizavel(certificado)) {
            usable.push_back(std::move(certificado));
        }
    }
    return {Status::ok, certificate_array(usable), {}};
}

boost::asio::awaitable<Response> certificates(const Route& route, const Backends& backends,
                                              HandlerContext context) {
    return serve_call(route, context, {std::nullopt, [listar = backends.listar_certificados] {
                                           return usable_certificates(listar());
                                       }});
}

// POST /sign_challenge, the one route that says on the console when it goes to its back end and
// when it is back.
boost::asio::awaitable<Response> sign_challenge(const Route& route, const Backends& backends,
                                                HandlerContext context) {
    auto request = co_await read_sign_request(context.head, context.body);
    if (!request) {
        co_return fault_reply(route, std::move(request.error()));
    }
    console::err("Iniciando função de assinatura...");
    Call call = store_call(backends, backends.assinar_frase, std::move(*request), challenge_digest);
    Response reply = co_await serve_call(route, context, std::move(call));
    console::err("consultou...");
    co_return std::move(reply);
}

boost::asio::awaitable<Response> sign_bytes(const Route& route, const Backends& backends,
                                            HandlerContext context) {
    auto request = co_await read_sign_request(context.head, context.body);
    if (!request) {
        co_return fault_reply(route, std::move(request.error()));
    }
    Call call = store_call(backends, backends.assinar_dados, std::move(*request), given_digest);
    co_return co_await serve_call(route, context, std::move(call));
}

boost::asio::awaitable<Response> sign_pdf(const Route& route, const Backends& backends,
                                          HandlerContext context) {
    auto request = co_await read_pdf_request(context.head, context.body);
    if (!request) {
        co_return fault_reply(route, std::move(request.error()));
    }
    Call call = pdf_call(backends, std::move(*request));
    co_return co_await serve_call(route, context, std::move(call));
}

template <auto slot> bool has(const Backends& backends) {
    return static_cast<bool>(backends.*slot);
}

using consent::Operation;
constexpr Route table[] = {
    {"/certificates", bhttp::verb::get, ErrorShape::string, Operation::list_certificates,
     has<&Backends::listar_certificados>, certificates},
    {"/sign_challenge", bhttp::verb::post, ErrorShape::string, Operation::sign_challenge,
     has<&Backends::assinar_frase>, sign_challenge},
    {"/sign_bytes", bhttp::verb::post, ErrorShape::object, Operation::sign_data,
     has<&Backends::assinar_dados>, sign_bytes},
    {"/sign_pdf", bhttp::verb::post, ErrorShape::object, Operation::sign_pdf,
     has<&Backends::assinar_pdf>, sign_pdf},
};

} // namespace

std::span<const Route> routes() {
    return table;
}

std::string internal_error() {
    return "Erro interno: " + std::string(blocking_failure);
}

Response json_reply(Status status, std::string body) {
    Response res{status, 11};
    res.set(boost::beast::http::field::content_type, "application/json");
    res.body() = std::move(body);
    return res;
}

} // namespace chancela::http
