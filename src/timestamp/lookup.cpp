#include "timestamp/lookup.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "timestamp/messages.hpp"

namespace chancela::timestamp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Addresses = std::expected<std::vector<tcp::endpoint>, std::string>;

// What the lookup's thread and the caller share: whichever lets go last frees it, so a lookup
// that ends after the caller has gone writes into memory that is still its own.
struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Addresses> result;
};

// The blocking lookup, on the lookup's thread: no exception leaves it.
Addresses resolve(const std::string& host, std::uint16_t port) noexcept {
    try {
        asio::io_context context(1);
        tcp::resolver resolver(context);
        boost::system::error_code ec;
        const tcp::resolver::results_type found = resolver.resolve(host, std::to_string(port), ec);
        if (ec) {
            return messages::failure(messages::unresolved, host, ec.message());
        }
        std::vector<tcp::endpoint> endpoints;
        for (const auto& entry : found) {
            endpoints.push_back(entry.endpoint());
        }
        return endpoints;
    } catch (const std::exception& error) {
        return messages::failure(messages::unforeseen, error.what());
    } catch (...) {
        return messages::failure(messages::unforeseen, "exceção desconhecida");
    }
}

} // namespace

std::expected<std::vector<tcp::endpoint>, std::string>
look_up(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
        const std::string& late) {
    std::shared_ptr<Pending> pending;
    try {
        pending = std::make_shared<Pending>();
        std::thread([pending, host, port]() noexcept {
            Addresses found = resolve(host, port);
            const std::scoped_lock lock(pending->mutex);
            pending->result = std::move(found);
            pending->done.notify_one();
        }).detach();
    } catch (const std::exception& error) {
        return messages::failure(messages::unforeseen, error.what());
    }
    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_until(lock, deadline, [&] { return pending->result.has_value(); })) {
        return std::unexpected(late);
    }
    return std::move(*pending->result);
}

} // namespace chancela::timestamp
