#pragma once

// C++23's std::expected::transform and transform_error as free functions: GCC 12's library has
// std::expected without its monadic members. They turn one result into another where a
// hand-written "if (!r) return std::unexpected(r.error());" would only pass a value or an error
// along.

#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

namespace chancela {

// The value passed through `f`; an error passes unchanged.
template <typename T, typename E, typename F> auto transform(std::expected<T, E>&& result, F&& f) {
    using U = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
    if (!result) {
        return std::expected<U, E>(std::unexpect, std::move(result).error());
    }
    return std::expected<U, E>(std::invoke(std::forward<F>(f), std::move(*result)));
}

// The error passed through `f`; a value passes unchanged.
template <typename T, typename E, typename F>
auto transform_error(std::expected<T, E>&& result, F&& f) {
    using G = std::remove_cvref_t<std::invoke_result_t<F, E&&>>;
    if (!result) {
        return std::expected<T, G>(std::unexpect,
                                   std::invoke(std::forward<F>(f), std::move(result).error()));
    }
    if constexpr (std::is_void_v<T>) {
        return std::expected<T, G>();
    } else {
        return std::expected<T, G>(std::move(*result));
    }
}

} // namespace chancela
