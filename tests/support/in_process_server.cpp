#include "support/in_process_server.hpp"

#include <stdexcept>

namespace chancela::test {
namespace {

ServerSettings on_any_port(ServerSettings settings) {
    settings.address = {boost::asio::ip::make_address_v4("127.0.0.1"), 0};
    return settings;
}

ServerSettings with_workers(std::size_t workers) {
    ServerSettings settings;
    settings.workers = workers;
    return settings;
}

} // namespace

InProcessServer::InProcessServer(const http::Backends& backends, std::size_t workers)
    : InProcessServer(backends, with_workers(workers)) {}

InProcessServer::InProcessServer(const http::Backends& backends, ServerSettings settings,
                                 ApplicationOptions options)
    : server_(control_, on_any_port(std::move(settings)),
              make_application(backends, std::move(options))) {
    if (auto bound = server_.bind(); !bound) {
        throw std::runtime_error("bind: " + bound.error().message());
    }
    port_ = server_.local_endpoint().port();
    server_.start([] {});
    thread_ = std::thread([this] { control_.run(); });
}

InProcessServer::~InProcessServer() {
    server_.handle().stop(false);
    thread_.join();
}

} // namespace chancela::test
