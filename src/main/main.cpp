#include "comum/allocator.hpp"
#include "main/backends.hpp"
#include "main/service.hpp"

int main() {
    chancela::reuse_large_buffers();
    return chancela::run_service(chancela::real_backends(), chancela::service_address());
}
