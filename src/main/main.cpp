#include "main/backends.hpp"
#include "main/service.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main() {
#if defined(__GLIBC__)
    // Bodies and replies of a few MiB (a PDF in Base64) are the service's common case. Served from
    // the heap, freed buffers are reused by the next request; as fresh mappings they would be
    // faulted in page by page on every request and handed back right after.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
    return chancela::run_service(chancela::real_backends(), chancela::service_address());
}
