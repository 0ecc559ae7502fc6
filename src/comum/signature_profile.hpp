#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace chancela {

// The PDF signature forms a caller may ask for by name (the "perfil" of a sign_pdf request),
// besides the default form, which has no name.
enum class SignatureProfile {
    pades_b_b, // PAdES baseline B-B (ETSI EN 319 142-1)
    pades_b_t, // B-B with a signature time-stamp
    ad_rb,     // ICP-Brasil's policy AD-RB: B-B with the policy's signed attribute
    ad_rt,     // ICP-Brasil's policy AD-RT: AD-RB's form with a signature time-stamp
};

struct NamedProfile {
    std::string_view name;
    SignatureProfile profile;
};

// Every profile under the name callers use, in the order the error text lists them.
inline constexpr std::array<NamedProfile, 4> signature_profiles{{
    {"PAdES-B-B", SignatureProfile::pades_b_b},
    {"PAdES-B-T", SignatureProfile::pades_b_t},
    {"AD-RB", SignatureProfile::ad_rb},
    {"AD-RT", SignatureProfile::ad_rt},
}};

// The profile of that name, exactly as written (case counts); nothing for any other text.
constexpr std::optional<SignatureProfile> signature_profile_named(std::string_view name) {
    for (const NamedProfile& named : signature_profiles) {
        if (named.name == name) {
            return named.profile;
        }
    }
    return std::nullopt;
}

constexpr std::string_view name_of(SignatureProfile profile) {
    for (const NamedProfile& named : signature_profiles) {
        if (named.profile == profile) {
            return named.name;
        }
    }
    return {};
}

} // namespace chancela
