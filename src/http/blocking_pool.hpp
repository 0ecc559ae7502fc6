#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace chancela::http {

// The threads on which one worker runs its back ends. Threads are made on demand, up to a
// maximum, and end after `idle_timeout` without work; tasks beyond the maximum wait in arrival
// order.
class BlockingPool {
public:
    // A task is called with true to run, or with false when the pool shuts down before it ran.
    using Task = std::move_only_function<void(bool run)>;

    static constexpr std::chrono::milliseconds default_idle_timeout{10'000};

    explicit BlockingPool(std::size_t max_threads,
                          std::chrono::milliseconds idle_timeout = default_idle_timeout);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void submit(Task task);

    // Refuses further tasks, cancels the waiting ones, lets running ones finish. Returns whether
    // no task is running, so that the threads can be joined without waiting on a back end.
    bool shutdown();

    std::size_t max_threads() const { return max_threads_; }
    // Threads alive, and those of them waiting for work (for monitoring and tests).
    std::size_t threads() const;
    std::size_t idle_threads() const;

private:
    // Shared with the threads, so that a thread still running a back end when the pool goes
    // away keeps what it touches alive. A thread that ends for idleness takes itself out of
    // `threads` and detaches; the others are joined (or detached) by the pool.
    struct State {
        explicit State(std::chrono::milliseconds timeout) : idle_timeout(timeout) {}
        const std::chrono::milliseconds idle_timeout;
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Task> tasks;
        std::list<std::thread> threads;
        std::size_t idle = 0;  // waiting threads no submit has claimed yet
        std::size_t woken = 0; // waiting threads claimed by a submit, not yet awake
        std::size_t busy = 0;  // threads running a task
        bool stopped = false;
    };
    static void work(const std::shared_ptr<State>& state);

    const std::size_t max_threads_;
    std::shared_ptr<State> state_;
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
            boost::asio::post(executor,
                              [handler = std::move(handler), result = std::move(result)]() mutable {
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
