#include <cstdlib>

#include "main/service.hpp"
#include "support/fake_backends.hpp"

// chancela_fake_service [PORT]: the service's entry and lifecycle with the back ends of
// fake_backends(), on 127.0.0.1 and the given port (the service's own by default).
int main(int argc, char** argv) {
    auto address = chancela::service_address();
    if (argc > 1) {
        address.port(static_cast<unsigned short>(std::atoi(argv[1])));
    }
    return chancela::run_service(chancela::test::fake_backends(), address);
}
