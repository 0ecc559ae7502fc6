#include <span>

#include "comum/allocator.hpp"
#include "main/backends.hpp"
#include "main/command_line.hpp"
#include "main/service.hpp"

int main(int argc, char** argv) {
    const std::span<const char* const> arguments(argv + 1, static_cast<std::size_t>(argc - 1));
    if (const auto status = chancela::handle_command_line(arguments)) {
        return *status;
    }
    chancela::reuse_large_buffers();
    return chancela::run_service(chancela::real_backends(), chancela::service_address(),
                                 chancela::real_options());
}
