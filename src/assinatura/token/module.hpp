#pragma once

// Inside the token layer: the shared state behind Module and the one funnel through which
// every PKCS#11 call goes.

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "assinatura/token/error.hpp"
#include "comum/owner.hpp"
#include "plataforma/dynamic_library.hpp"
#include "plataforma/pkcs11.hpp"

namespace chancela::token::detail {

using Library = Owner<std::remove_pointer_t<HMODULE>, FreeLibrary>;

// A loaded module: C_Finalize(NULL) when the last share goes (whether or not C_Initialize
// succeeded), then the library is unloaded.
struct LoadedModule {
    Library library;
    CK_FUNCTION_LIST functions{};

    LoadedModule(Library lib, const CK_FUNCTION_LIST& list)
        : library(std::move(lib)), functions(list) {}
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    ~LoadedModule() {
        if (functions.C_Finalize != nullptr) {
            (void)functions.C_Finalize(nullptr);
        }
    }
};

// Calls a function-list entry; a null entry fails without calling the module.
template <typename... Params, typename... Args>
CK_RV invoke(CK_RV (*function)(Params...), Args... args) {
    if (function == nullptr) {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    return function(args...);
}

// The failure of a call that answered `rv`: `return failure("C_Sign", rv);`.
inline std::unexpected<TokenError> failure(std::string_view function, CK_RV rv) {
    return std::unexpected(TokenError::pkcs11(function, rv));
}

// The answer of a call as a result, for a caller that keeps it.
inline TokenResult<void> check(std::string_view function, CK_RV rv) {
    if (rv != CKR_OK) {
        return failure(function, rv);
    }
    return {};
}

// A length as the module's integer type; one that does not fit is refused, never truncated.
template <std::unsigned_integral Target = CK_ULONG>
TokenResult<Target> checked_length(std::size_t length) {
    if (length > std::numeric_limits<Target>::max()) {
        return std::unexpected(
            TokenError::message("Tamanho de " + std::to_string(length) + " não cabe em CK_ULONG"));
    }
    return static_cast<Target>(length);
}

} // namespace chancela::token::detail
