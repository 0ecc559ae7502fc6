#pragma once

#include <cstdint>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "http/handlers.hpp"
#include "main/server.hpp"

namespace chancela::test {

// The service's server and application on an ephemeral loopback port, inside the test process,
// with the back ends the test gives.
class InProcessServer {
public:
    explicit InProcessServer(const http::Backends& backends, std::size_t workers = 2);
    // The same with the timeouts and limits of `settings` (its address and workers are kept) and
    // the application's `options`.
    InProcessServer(const http::Backends& backends, ServerSettings settings,
                    ApplicationOptions options = {});
    ~InProcessServer();
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    boost::asio::io_context control_{1};
    Server server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace chancela::test
