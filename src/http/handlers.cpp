#include "http/handlers.hpp"

#include <boost/beast/http/field.hpp>

#include "comum/console.hpp"

namespace chancela::http {
namespace {

using Assinatura = Backends::Assinatura;

// How a route writes an error text: a bare JSON string or an {"error": ...} object.
enum class ErrorShape { string, object };

std::string error_body(ErrorShape shape, std::string_view text) {
    return shape == ErrorShape::string ? json_string(text) : error_object(text);
}

// The common frame of the signing routes: back-end error texts are 400, an abnormal end is 500.
template <typename Value, typename OnValue>
Response shape_result(const std::optional<std::expected<Value, std::string>>& result, ErrorShape shape,
                      OnValue on_value) {
    if (!result) {
        return json_reply(Status::internal_server_error, error_body(shape, internal_error()));
    }
    if (!*result) {
        return json_reply(Status::bad_request, error_body(shape, result->error()));
    }
    return json_reply(Status::ok, on_value(**result));
}

template <typename Backend>
auto run_backend(BlockingPool& pool, const Backend& backend, SignRequest request) {
    return run_blocking(pool, [backend, request = std::move(request)]() mutable {
        return backend(std::move(request.serial), std::move(request.frase));
    });
}

std::string signature_of(const std::pair<std::string, std::string>& value) {
    return signature_reply(value.first, value.second);
}

} // namespace

std::string internal_error() { return "Erro interno: " + std::string(blocking_failure); }

Response json_reply(Status status, std::string body) {
    Response res{status, 11};
    res.set(boost::beast::http::field::content_type, "application/json");
    res.body() = std::move(body);
    return res;
}

boost::asio::awaitable<Response> certificates(const Backends& backends, HandlerContext context) {
    const auto result = co_await run_blocking(context.pool, backends.listar_certificados);
    if (!result) {
        co_return json_reply(Status::internal_server_error, json_string(internal_error()));
    }
    if (!*result) {
        co_return json_reply(Status::internal_server_error, json_string(result->error()));
    }
    std::vector<Certificado> listed;
    for (const CertificadoBruto& bruto : **result) {
        Certificado certificado = montar_certificado(bruto);
        if (certificado_utilizavel(certificado)) {
            listed.push_back(std::move(certificado));
        }
    }
    co_return json_reply(Status::ok, certificate_array(listed));
}

boost::asio::awaitable<Response> sign_challenge(const Backends& backends, HandlerContext context) {
    auto request = co_await read_sign_request(context.head, context.body);
    if (!request) {
        co_return std::move(request.error());
    }
    console::err("Iniciando função de assinatura...");
    const auto result = co_await run_backend(context.pool, backends.assinar_frase, std::move(*request));
    console::err("consultou...");
    co_return shape_result(result, ErrorShape::string, signature_of);
}

boost::asio::awaitable<Response> sign_bytes(const Backends& backends, HandlerContext context) {
    auto request = co_await read_sign_request(context.head, context.body);
    if (!request) {
        co_return std::move(request.error());
    }
    const auto result = co_await run_backend(context.pool, backends.assinar_dados, std::move(*request));
    co_return shape_result(result, ErrorShape::object, signature_of);
}

boost::asio::awaitable<Response> sign_pdf(const Backends& backends, HandlerContext context) {
    auto request = co_await read_sign_request(context.head, context.body);
    if (!request) {
        co_return std::move(request.error());
    }
    const auto result = co_await run_backend(context.pool, backends.assinar_pdf, std::move(*request));
    co_return shape_result(result, ErrorShape::object,
                           [](const std::string& pdf) { return pdf_reply(pdf); });
}

} // namespace chancela::http
