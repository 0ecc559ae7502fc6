#include "comum/allocator.hpp"

// Any C library header defines __GLIBC__ (through <features.h>); the test below needs one first.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace chancela {

void reuse_large_buffers() noexcept {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    // A free top this large goes back at once; below it, it waits for release_free_memory, which
    // cannot shrink the top of an arena other than the main one. Hence one arena, the main one:
    // by default there are eight per processor, each keeping up to this much after a burst. With
    // one, a request's buffers also reuse those the last request freed on another thread (the
    // body is read on a worker, the signed file written on a pool thread), where two arenas
    // each kept room for both.
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_ARENA_MAX, 1);
#endif
}

void release_free_memory() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace chancela
