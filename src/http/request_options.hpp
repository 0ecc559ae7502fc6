#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "comum/signature_profile.hpp"

// The checks and refusal texts of the options of POST /sign_pdf, shared by the two places a
// caller writes them: the JSON body and the query string of the file form.
namespace chancela::http {

// Where the options were written: the usage a seal's refusal ends with follows it.
enum class RequestForm { json_body, query };

// A text of the caller's (a key, a value) as a refusal shows it: at most 64 bytes (cut between
// characters, then "…") with control characters and bytes of no UTF-8 character as '?', so that the
// text stays one short line.
std::string shown_key(std::string_view key);

// The profile of that name, or the refusal that lists every name.
std::expected<SignatureProfile, std::string> profile_named(std::string_view name);

// The refusal of a "perfil" that names no profile.
std::string profile_refused();

// The faults of a seal that both forms name the same way.
inline constexpr std::string_view seal_page_missing = "falta \"pagina\"";
inline constexpr std::string_view seal_page_invalid =
    "\"pagina\" deve ser um número inteiro diferente de 0";
inline constexpr std::string_view seal_rectangle_invalid =
    "\"retangulo\" deve ser uma lista de quatro números";

// The refusal of a seal: why, then how the form writes one.
std::string seal_refused(std::string_view why, RequestForm form);

// The seal's page: `number` is the caller's value when it is a whole number within 64 bits and
// nothing otherwise; 0 is no page.
std::expected<long long, std::string> seal_page(std::optional<std::int64_t> number,
                                                RequestForm form);

// The seal's rectangle: `numbers` are the caller's values when all of them are numbers and
// nothing otherwise; exactly four finite ones make a rectangle.
std::expected<std::array<double, 4>, std::string>
seal_rectangle(std::optional<std::span<const double>> numbers, RequestForm form);

} // namespace chancela::http
