// POST /sign_pdf with arbitrary bytes as the file: the whole signing path, from the Base64 text
// of the request to the signed file, which must have every property pdf_checks.hpp lists.

#include <cstddef>
#include <cstdint>
#include <span>

#include "pdf_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    chancela::fuzz::pdf::sign_and_check(std::span<const std::uint8_t>(data, size));
    return 0;
}
