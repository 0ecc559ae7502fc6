#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace chancela::http {

// The threads on which one worker runs its back ends. Threads are made on demand, up to a
// maximum; tasks beyond it wait in arrival order.
class BlockingPool {
public:
    // A task is called with true to run, or with false when the pool shuts down before it ran.
    using Task = std::move_only_function<void(bool run)>;

    explicit BlockingPool(std::size_t max_threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void submit(Task task);

    // Refuses further tasks, cancels the waiting ones, lets running ones finish. Returns whether
    // every thread is idle, so that they can be joined without waiting on a back end.
    bool shutdown();

    std::size_t max_threads() const { return max_threads_; }

private:
    // Shared with the threads, so that a thread still running a back end when the pool goes
    // away keeps what it touches alive.
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Task> tasks;
        std::size_t idle = 0;
        bool stopped = false;
    };
    static void work(const std::shared_ptr<State>& state);

    const std::size_t max_threads_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::vector<std::thread> threads_; // guarded by state_->mutex
};

// Runs fn() on the pool and resumes the caller on its own executor with the value, or with
// nothing when fn ended abnormally (it threw) or the pool shut down first.
template <typename Fn, typename R = std::invoke_result_t<Fn&>>
boost::asio::awaitable<std::optional<R>> run_blocking(BlockingPool& pool, Fn fn) {
    auto initiate = [&pool, &fn](auto handler) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        pool.submit([fn = std::move(fn), handler = std::move(handler),
                     work = std::move(work)](bool run) mutable {
            std::optional<R> result;
            if (run) {
                try {
                    result.emplace(fn());
                } catch (...) {
                    // An abnormal end: the caller sees no value.
                }
            }
            auto executor = work.get_executor();
            boost::asio::post(executor, [handler = std::move(handler),
                                         result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
            work.reset();
        });
    };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(std::optional<R>)>(
        initiate, boost::asio::use_awaitable);
}

} // namespace chancela::http
