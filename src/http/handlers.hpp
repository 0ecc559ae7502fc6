#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/activity.hpp"
#include "http/blocking_pool.hpp"
#include "http/body_reader.hpp"
#include "utils/certificado.hpp"

namespace chancela::http {

// What the sign_pdf back end returns: the signed PDF in Base64 and, for the activity record, the
// signing certificate in Base64 DER and the signed file's SHA-256 when the back end has it at
// hand (otherwise the record works it out from the text). A back end that cannot tell the
// certificate gives the PDF alone (hence the conversion from the PDF's text).
struct SignedPdf {
    SignedPdf(std::string pdf_base64, std::string certificado_base64 = {})
        : pdf(std::move(pdf_base64)), certificado(std::move(certificado_base64)) {}
    std::string pdf;
    std::string certificado;
    std::optional<std::array<std::uint8_t, 32>> pdf_sha256;
};

// The back ends the handlers run on the blocking pool. An empty one leaves its route out.
struct Backends {
    using Listagem = std::expected<std::vector<CertificadoBruto>, std::string>;
    // (signature, certificate), both in Base64.
    using Assinatura = std::expected<std::pair<std::string, std::string>, std::string>;
    using Pdf = std::expected<SignedPdf, std::string>;

    std::function<Listagem()> listar_certificados;
    std::function<Assinatura(std::string serial, std::string frase)> assinar_frase;
    std::function<Assinatura(std::string serial, std::string frase)> assinar_dados;
    // `posted_sha256` receives the SHA-256 of the PDF the frase holds whenever the frase decodes,
    // whether the signing then fails or not: the back end digests the posted bytes once, for the
    // signature and for the activity record.
    std::function<Pdf(std::string serial, std::string frase,
                      std::optional<std::array<std::uint8_t, 32>>& posted_sha256)>
        assinar_pdf;
};

// What a handler gets from the route: the request head, its unread body, its worker's pool and
// where a request that reaches a back end is recorded (nothing: not recorded).
struct HandlerContext {
    const RequestHead& head;
    BodySource& body;
    BlockingPool& pool;
    const ActivitySink* activity = nullptr;
};

// Text of a back end that ended without a result.
inline constexpr std::string_view blocking_failure =
    "Blocking thread pool is shut down unexpectedly";
std::string internal_error();

Response json_reply(Status status, std::string body);

// The handlers of the four routes. Each request that reaches its back end is recorded with its
// outcome (see Activity) when the context has a sink.

// GET /certificates: the store's entries as records, those certificado_utilizavel accepts, in
// store order. Errors are 500 with a bare JSON string.
boost::asio::awaitable<Response> certificates(const Backends& backends, HandlerContext context);
boost::asio::awaitable<Response> sign_challenge(const Backends& backends, HandlerContext context);
boost::asio::awaitable<Response> sign_bytes(const Backends& backends, HandlerContext context);
boost::asio::awaitable<Response> sign_pdf(const Backends& backends, HandlerContext context);

} // namespace chancela::http
