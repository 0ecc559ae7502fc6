#pragma once

#include <chrono>
#include <stdexcept>
#include <thread>

#include "http/handlers.hpp"

namespace chancela::test {

// Back ends that answer from the request alone: serial "lento" takes a second, "falha" throws,
// "erro" returns an error text, anything else is echoed as (serial, frase).
inline http::Backends fake_backends() {
    const auto sign = [](std::string serial, std::string frase) -> StoreSignature {
        if (serial == "lento") {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        } else if (serial == "falha") {
            throw std::runtime_error("back end failed");
        } else if (serial == "erro") {
            return std::unexpected("Certificado com serial " + serial + " não encontrado");
        }
        return std::pair{std::move(serial), std::move(frase)};
    };
    http::Backends backends;
    backends.assinar_frase = sign;
    backends.assinar_dados = sign;
    backends.assinar_pdf = [sign](http::PdfRequest request) -> http::Backends::Pdf {
        auto signed_pair = sign(std::move(request.serial), std::move(request.pdf_base64));
        if (!signed_pair) {
            return {std::unexpected(signed_pair.error())};
        }
        return {http::SignedPdf{signed_pair->second}};
    };
    return backends;
}

} // namespace chancela::test
