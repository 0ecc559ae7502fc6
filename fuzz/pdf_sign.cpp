// POST /sign_pdf with arbitrary bytes as the file: the whole signing path, from the Base64 text
// of the request to the signed file, which must have every property pdf_checks.hpp lists.
//
// An input that starts with '%' is the file, signed invisibly. Otherwise its first byte chooses
// a visible seal and the rest is the file: the seal on page 1 or on the last page (-1), in its
// own rectangle or in one of a few asked for (a small one, one across a usual page's crop, one
// given by its corners in the other order); an even choice left over signs invisibly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "pdf_checks.hpp"

namespace {

constexpr std::array<std::array<double, 4>, 3> asked{{
    {20, 20, 180, 60},
    {300, 700, 560, 780},
    {250.5, 90, 40, 30.25},
}};

std::optional<chancela::SealPlacement> placement(std::uint8_t choice) {
    if (choice % 9 == 8) {
        return std::nullopt;
    }
    chancela::SealPlacement seal;
    seal.page = choice % 2 == 0 ? 1 : -1;
    const int rectangle = (choice / 2) % 4;
    if (rectangle > 0) {
        seal.rectangle = asked[static_cast<std::size_t>(rectangle - 1)];
    }
    return seal;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (input.empty() || input[0] == '%') {
        chancela::fuzz::pdf::sign_and_check(input);
    } else {
        chancela::fuzz::pdf::sign_and_check(input.subspan(1), placement(input[0]));
    }
    return 0;
}
