#pragma once

namespace chancela {

// Bodies and replies of a few MiB (a PDF in Base64) are the service's common case. Served from
// the heap, freed buffers are reused by the next request; as fresh mappings they would be
// faulted in page by page on every request and handed back right after. What the heap keeps is
// bounded: one arena for every thread, trimming a free top beyond 32 MiB, and
// release_free_memory for the rest. Call it once at start.
void reuse_large_buffers() noexcept;

// Gives the allocator's free memory back to the system (the main heap's free top and the free
// pages inside every arena). It walks every free list: call it once a burst is over, not per
// request.
void release_free_memory() noexcept;

} // namespace chancela
