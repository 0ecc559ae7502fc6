#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "comum/outcome.hpp"
#include "comum/posted_file.hpp"
#include "consent/gate.hpp"
#include "http/activity.hpp"
#include "http/blocking_pool.hpp"
#include "http/body_reader.hpp"
#include "utils/certificado.hpp"

namespace chancela::http {

// The signed PDF in Base64, as the sign_pdf back end returns it.
struct SignedPdf {
    std::string pdf;
};

// A /sign_pdf request as its back end takes it: the document decoded from its Base64 text once
// (in the text's own buffer) and digested, or the decoder's text when it does not decode, which
// the back end tells at the step where it loads the file.
struct PdfToSign {
    std::string serial;
    std::expected<PostedFile, std::string> document;
    std::optional<SignatureProfile> perfil;
    std::optional<SealPlacement> aparencia;
};

// The back ends the handlers run on the blocking pool. An empty one leaves its route out.
struct Backends {
    // The signed PDF, with the digests and the certificate the record keeps: the posted file's
    // digest whenever its text decodes, whether the signing then fails or not.
    using Pdf = Outcome<SignedPdf>;

    std::function<CertificateList()> listar_certificados;
    std::function<StoreSignature(std::string serial, std::string frase)> assinar_frase;
    std::function<StoreSignature(std::string serial, std::string frase)> assinar_dados;
    std::function<Pdf(PdfToSign request)> assinar_pdf;
    // The DER of the token certificate sign_pdf would use for `serial`, read without logging in,
    // for the consent window to name it; nothing when none matches or the token cannot be read.
    std::function<std::optional<std::vector<std::uint8_t>>(std::string serial)> certificate_der_for;
};

// What a handler gets from the route: the request head, its unread body, its worker's pool,
// where a request that reaches a back end is recorded (nothing: not recorded) and who decides
// whether a page may have it (nothing: every request may).
struct HandlerContext {
    const RequestHead& head;
    BodySource& body;
    BlockingPool& pool;
    const ActivitySink* activity = nullptr;
    consent::Gate* consent = nullptr;
};

// How a route writes an error text: a bare JSON string or an {"error": ...} object.
enum class ErrorShape { string, object };

// A resource of the service: its exact path, which also names it in the activity record, its one
// method, how it writes its errors, what it does with the user's certificates (as the consent
// window names it), the back end it needs and its handler.
struct Route {
    std::string_view path;
    boost::beast::http::verb method;
    ErrorShape errors;
    // What the consent window asks about; nothing for a route that touches no certificate (a
    // fixed reply), which no page is asked about.
    std::optional<consent::Operation> operation;
    // Whether `backends` hold the route's back end; a route without it is left out. Null for a
    // route that needs none.
    bool (*served)(const Backends& backends);
    boost::asio::awaitable<Response> (*handler)(const Route& route, const Backends& backends,
                                                HandlerContext context);
};

// Every route of the service, each written once, whether its back end is given or not.
std::span<const Route> routes();

// Text of a back end that ended without a result.
inline constexpr std::string_view blocking_failure =
    "Blocking thread pool is shut down unexpectedly";
std::string internal_error();

Response json_reply(Status status, std::string body);

} // namespace chancela::http
