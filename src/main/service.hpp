#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "http/handlers.hpp"

namespace chancela {

// The address the service listens on.
boost::asio::ip::tcp::endpoint service_address();

// Runs the service until a logoff or shutdown event (graceful stop) or an interrupt (immediate
// stop). Returns the process exit status: 0 after a stop, 1 when the address cannot be bound,
// 101 when the runtime cannot be built.
int run_service(const http::Backends& backends, boost::asio::ip::tcp::endpoint address);

} // namespace chancela
