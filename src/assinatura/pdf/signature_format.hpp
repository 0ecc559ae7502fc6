#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "comum/digest.hpp"
#include "comum/signature_profile.hpp"

namespace chancela::pdf {

// A signature policy as a signature names it in its signature-policy-identifier attribute.
struct SignaturePolicy {
    std::string_view oid; // dotted
    // The policy's own signPolicyHash (SHA-256), which a verifier compares with the hash it
    // declares inside itself; not the SHA-256 of the policy file.
    Sha256 hash;
    std::string_view uri; // the SPuri qualifier, exactly as the policy list publishes it
};

// How a signature of one profile is written.
struct SignatureFormat {
    std::string_view sub_filter; // the signature dictionary's /SubFilter, a PDF name
    bool reason;                 // whether the dictionary has a /Reason
    std::size_t contents_bytes;  // the room of the /Contents placeholder
    // CAdES: the SignerInfo has signed attributes (content-type, message-digest,
    // signing-certificate-v2, and the policy's when there is one) and the token signs them.
    bool signed_attributes;
    bool time_stamp; // an RFC 3161 signature-time-stamp follows as the one unsigned attribute
    const SignaturePolicy* policy;
};

// The form of the profile; nothing: the default form (adbe.pkcs7.detached, no signed attributes,
// an 8192-byte placeholder).
const SignatureFormat& signature_format(std::optional<SignatureProfile> profile);

} // namespace chancela::pdf
