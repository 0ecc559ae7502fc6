#pragma once

namespace chancela {

// Bodies and replies of a few MiB (a PDF in Base64) are the service's common case. Served from
// the heap, freed buffers are reused by the next request; as fresh mappings they would be
// faulted in page by page on every request and handed back right after. Call it once at start.
void reuse_large_buffers() noexcept;

} // namespace chancela
