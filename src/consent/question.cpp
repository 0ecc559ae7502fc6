#include "consent/question.hpp"

#include <algorithm>

#include "comum/text.hpp"
#include "utils/certificado.hpp"

namespace chancela::consent {
namespace {

std::string_view what_is_asked(Operation operation) {
    switch (operation) {
    case Operation::list_certificates:
        return "ver a lista dos seus certificados digitais (nomes, CPF ou CNPJ, validade)";
    case Operation::sign_challenge:
        return "assinar um desafio com o seu certificado";
    case Operation::sign_data:
        return "assinar dados com o seu certificado";
    case Operation::sign_pdf:
        return "assinar um documento PDF com o seu certificado";
    }
    return {};
}

// 1234567 as "1.234.567".
std::string grouped(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), 1, '.');
    }
    return digits;
}

} // namespace

WindowText window_text(const Question& question, std::chrono::seconds timeout) {
    WindowText text;
    text.title = "chancela";
    text.instruction =
        format("O site {} quer {}.", question.origin, what_is_asked(question.operation));
    if (const auto& certificate = question.certificate) {
        text.content += certificate->name.empty()
                            ? format("Certificado: serial {} (não encontrado neste computador)\n",
                                     certificate->serial)
                        : certificate->document.empty()
                            ? format("Certificado: {}\n", certificate->name)
                            : format("Certificado: {} ({})\n", certificate->name,
                                     labelled_document(certificate->document));
    }
    if (const auto& pdf = question.pdf) {
        text.content += format("Documento: {} bytes, SHA-256 {}…\n", grouped(pdf->size),
                               pdf->sha256.substr(0, 16));
    }
    text.content += "Permita somente se você reconhece este site e pediu esta operação agora.";
    text.footer = format("Sem resposta em {} segundos, o pedido é recusado.", timeout.count());
    return text;
}

} // namespace chancela::consent
