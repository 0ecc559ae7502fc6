#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "plataforma/pkcs11.hpp"

namespace chancela::token {

// A failure of the token layer: the PKCS#11 function that failed with its return value, or a
// message of the layer itself (the loader's error, a length that does not fit CK_ULONG).
class TokenError {
public:
    static TokenError pkcs11(std::string_view function, CK_RV rv);
    static TokenError message(std::string text);

    // The failing function ("C_Login") and its return value; empty and CKR_OK for a message.
    const std::string& function() const { return function_; }
    CK_RV rv() const { return rv_; }

    // The caller's text: "C_Login: PKCS11 error: " and the description of the return value, or
    // the message itself.
    std::string text() const;

private:
    std::string function_;
    CK_RV rv_ = CKR_OK;
    std::string message_;
};

template <typename T> using TokenResult = std::expected<T, TokenError>;

// The standard's description of a return value; a vendor's own value is described as
// CKR_GENERAL_ERROR.
std::string_view ckr_description(CK_RV rv);

} // namespace chancela::token
