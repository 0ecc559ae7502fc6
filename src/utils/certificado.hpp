#pragma once

#include <string>

namespace chancela {

// The raw listing entry read from one store certificate.
struct CertificadoBruto {
    std::string nome_comum;
    std::string base64;
    std::string serial;
    std::string validade;
};

// The certificate record shown to callers, in the order of its JSON form.
struct Certificado {
    std::string nome;
    std::string documento;
    std::string validade;
    std::string base64;
    std::string serial;
};

} // namespace chancela
