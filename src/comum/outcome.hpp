#pragma once

// What a signing back end hands back: one value holding its result or the error text the caller
// reads, and what is known of the signing either way.

#include <expected>
#include <optional>
#include <string>

#include "comum/digest.hpp"
#include "comum/signature_profile.hpp"

namespace chancela {

// The certificate that signed as the activity record names it: its subject's common name and its
// serial text (texto_serial), read from it once by the back end that found it; an empty text
// where the certificate has none or does not decode.
struct CertificateNames {
    std::string common_name;
    std::string serial;

    friend bool operator==(const CertificateNames&, const CertificateNames&) = default;
};

// What the activity record keeps of one signing, as far as the back end knows it, whether the
// signing succeeded or failed. Never a document's content or a key: of a document only digests.
struct Evidence {
    // What was signed: the challenge's bytes, the digest as given, the posted file.
    std::optional<Sha256> sha256;
    // The signed file a PDF signing returns.
    std::optional<Sha256> signed_pdf_sha256;
    // The certificate that signed; empty names when none did.
    CertificateNames certificate;
    // The signature profile asked for; nothing: the default form, or not a PDF.
    std::optional<SignatureProfile> profile;
};

template <typename T> struct Outcome {
    std::expected<T, std::string> result;
    Evidence evidence = {}; // may be left out where nothing is known
};

} // namespace chancela
