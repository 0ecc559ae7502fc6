#pragma once

#include <chrono>
#include <stdexcept>
#include <thread>

#include "comum/base64.hpp"
#include "http/handlers.hpp"

namespace chancela::test {

// Back ends that answer from the request alone: serial "lento" takes a second, "falha" throws,
// "erro" returns an error text, anything else is echoed as (serial, frase); a PDF is echoed as
// its Base64 text, and a document that does not decode gets the decoder's text.
inline http::Backends fake_backends() {
    const auto sign = [](std::string serial, std::string frase) -> StoreSignature {
        if (serial == "lento") {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        } else if (serial == "falha") {
            throw std::runtime_error("back end failed");
        } else if (serial == "erro") {
            return std::unexpected("Certificado com serial " + serial + " não encontrado");
        }
        return StoreSigned{std::move(serial), std::move(frase), {}};
    };
    http::Backends backends;
    backends.assinar_frase = sign;
    backends.assinar_dados = sign;
    backends.assinar_pdf = [sign](http::PdfToSign request) -> http::Backends::Pdf {
        std::string text =
            request.document ? base64::encode(request.document->bytes) : request.document.error();
        auto signed_pdf = sign(std::move(request.serial), std::move(text));
        if (!signed_pdf) {
            return {std::unexpected(signed_pdf.error())};
        }
        if (!request.document) {
            return {std::unexpected(request.document.error())};
        }
        return {http::SignedPdf{std::move(signed_pdf->certificado)}};
    };
    return backends;
}

} // namespace chancela::test
