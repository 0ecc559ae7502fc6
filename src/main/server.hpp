#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "main/application.hpp"

namespace chancela {

struct ServerSettings {
    boost::asio::ip::tcp::endpoint address;
    std::size_t workers = default_workers();
    int backlog = 1024;
    std::size_t max_connections_per_worker = 25'600;
    std::chrono::milliseconds keep_alive{5'000};     // idle connection between requests
    std::chrono::milliseconds request_head{5'000};   // from the first byte to the whole head
    std::chrono::milliseconds disconnect{1'000};     // for the peer to close after our last reply
    std::chrono::milliseconds transfer{60'000};      // reading a body or writing a reply
    std::chrono::milliseconds graceful_stop{30'000}; // requests in flight after a stop
    std::chrono::milliseconds pool_idle{10'000};     // a blocking-pool thread without work ends
    // After a request with a large body or reply, a worker without requests for this long gives
    // the allocator's free memory back to the system.
    std::chrono::milliseconds memory_release{1'000};

    // One worker per logical processor, 2 when the count is unknown.
    static std::size_t default_workers();
    // Threads of each worker's blocking pool: max(512 / workers, 1).
    std::size_t blocking_threads() const { return std::max<std::size_t>(512 / workers, 1); }
};

class Worker;

// The HTTP server: one acceptor on the control context handing connections round-robin to
// workers, each a thread with its own event loop and blocking pool. The application is built
// once and shared, read-only, by every worker.
class Server {
public:
    // A copyable, thread-safe way to ask the server to stop; harmless once the server is gone.
    class Handle {
    public:
        void stop(bool graceful) const;

    private:
        friend class Server;
        struct Link {
            std::mutex mutex;
            Server* server = nullptr;
        };
        std::shared_ptr<Link> link_;
    };

    Server(boost::asio::io_context& control, ServerSettings settings, Application app);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Creates the listening socket on the configured address; from then on the settings hold the
    // address as bound (its port, when 0 was asked for).
    std::expected<void, boost::system::error_code> bind();
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // Starts the workers and the accepting loop; on_finished runs on the control context once
    // every worker has ended after a stop.
    void start(std::function<void()> on_finished);
    Handle handle() const { return handle_; }

    // Ends the workers' threads once the run is over (the destructor does it too); returns false
    // when a back end was still running, whose thread cannot be joined and is left to run.
    bool end_workers();

private:
    void stop_now(bool graceful);
    boost::asio::awaitable<void> accept_loop();
    Worker* next_worker();
    void worker_finished();

    boost::asio::io_context& control_;
    ServerSettings settings_;
    std::shared_ptr<const Application> app_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t next_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::function<void()> on_finished_;
    // Keeps the control context running until the last worker has ended.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        running_guard_;
    Handle handle_;
};

} // namespace chancela
