#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assinatura/token/error.hpp"
#include "assinatura/token/module.hpp"

namespace chancela::test {
namespace {

using token::TokenError;

TEST(TokenErrorText, NamesTheFunctionAndDescribesTheValue) {
    struct Case {
        CK_RV rv;
        std::string text;
    };
    const std::vector<Case> cases = {
        {CKR_PIN_INCORRECT, "C_Login: PKCS11 error: The specified PIN is incorrect, i.e., does not "
                            "match the PIN stored on the token."},
        {CKR_GENERAL_ERROR,
         "C_Login: PKCS11 error: Some horrible, unrecoverable error has occurred."},
        // Values outside the standard read as CKR_GENERAL_ERROR.
        {0x00000004, "C_Login: PKCS11 error: Some horrible, unrecoverable error has occurred."},
        {CKR_VENDOR_DEFINED | 0x42,
         "C_Login: PKCS11 error: Some horrible, unrecoverable error has occurred."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TokenError::pkcs11("C_Login", c.rv).text(), c.text) << c.rv;
    }
    EXPECT_EQ(TokenError::message("Falha ao carregar x: y").text(), "Falha ao carregar x: y");
}

TEST(TokenErrorText, LengthBeyondTheModulesIntegerIsRefused) {
    // The 32-bit case is Windows' CK_ULONG.
    const std::size_t too_long = std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1;
    auto refused = token::detail::checked_length<std::uint32_t>(too_long);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "Tamanho de 4294967296 não cabe em CK_ULONG");
    EXPECT_EQ(token::detail::checked_length<std::uint32_t>(too_long - 1).value(),
              std::numeric_limits<std::uint32_t>::max());
}

} // namespace
} // namespace chancela::test
