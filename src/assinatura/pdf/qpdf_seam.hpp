#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

// The one place where qpdf's exceptions become texts. qpdf reports damage it cannot recover from
// by throwing; everything in this folder that touches the object model runs inside with_qpdf.
class QPDF;

namespace chancela::pdf {

// The description of the exception being handled: qpdf's fault turned into the fixed description
// callers see ("Invalid file trailer", "Invalid cross-reference table (could not parse xref)",
// "the supplied password is incorrect", ...), the operating system's text for an I/O fault, or
// the message of any other exception. Call it only inside a catch block.
std::string describe_current_fault();

// qpdf turns an object it cannot read into null and keeps a warning. The description of the
// first warning collected since the last call (the warnings are cleared), or nothing.
std::optional<std::string> take_warning(QPDF& pdf);

namespace detail {
template <typename T> struct is_expected : std::false_type {};
template <typename T, typename E> struct is_expected<std::expected<T, E>> : std::true_type {};

template <typename R>
using guarded_t = std::conditional_t<is_expected<R>::value, R, std::expected<R, std::string>>;
} // namespace detail

// Runs `work`; an exception becomes the error describe_current_fault() gives. When `work` returns
// an expected itself, its value or error passes through unchanged.
template <typename Work>
auto with_qpdf(Work&& work) -> detail::guarded_t<std::invoke_result_t<Work>> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Work>>) {
            std::forward<Work>(work)();
            return {};
        } else {
            return std::forward<Work>(work)();
        }
    } catch (...) {
        return std::unexpected(describe_current_fault());
    }
}

} // namespace chancela::pdf
