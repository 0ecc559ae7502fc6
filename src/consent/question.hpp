#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What a site asks to do with the user's certificates, as the consent window shows it, and what
// the user answers.
namespace chancela::consent {

enum class Operation { list_certificates, sign_challenge, sign_data, sign_pdf };

// The certificate a signature would use: the holder's name and grouped CPF or CNPJ as the listing
// gives them, empty when the serial matches no certificate.
struct CertificateFacts {
    std::string serial; // as the caller gave it
    std::string name;
    std::string document;
};

// The PDF to be signed: its size and its SHA-256 in hexadecimal.
struct PdfFacts {
    std::uint64_t size = 0;
    std::string sha256;
};

struct Question {
    std::string origin;       // the site: scheme://host:port, or the header's own text
    bool rememberable = true; // false for an Origin that names no site ("null"): no "always"
    Operation operation = Operation::list_certificates;
    std::optional<CertificateFacts> certificate; // for a signature
    std::optional<PdfFacts> pdf;                 // for a PDF
};

enum class Answer { once, always, refused, timed_out };

// The window's title, main instruction, content and footer, for a window that closes itself
// after `timeout`.
struct WindowText {
    std::string title;
    std::string instruction;
    std::string content;
    std::string footer;
};
WindowText window_text(const Question& question, std::chrono::seconds timeout);

// The buttons' labels, in the window's order.
inline constexpr std::string_view allow_once = "Permitir uma vez";
inline constexpr std::string_view allow_always = "Sempre permitir para este site";
inline constexpr std::string_view refuse = "Recusar";

} // namespace chancela::consent
