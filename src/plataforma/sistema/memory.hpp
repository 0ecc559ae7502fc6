#pragma once

#include <cstddef>

namespace chancela::sistema {

// Pages of their own for a secret, zero-filled: `size` bytes, a whole number of pages.
struct SecretPages {
    void* data = nullptr;
    std::size_t size = 0;
};

// Pages for at least `size` bytes and one byte more, left out of core dumps (MADV_DONTDUMP) and
// kept out of swap (mlock, VirtualLock on Windows) where the system allows: beyond the system's
// lock quota they stay unlocked. Null data when the system gives none.
SecretPages allocate_secret_pages(std::size_t size) noexcept;

// Unlocks and frees pages that allocate_secret_pages gave; the caller wipes them first.
void free_secret_pages(SecretPages pages) noexcept;

} // namespace chancela::sistema
