#include "main/backends.hpp"
#include "main/service.hpp"

int main() { return chancela::run_service(chancela::real_backends(), chancela::service_address()); }
