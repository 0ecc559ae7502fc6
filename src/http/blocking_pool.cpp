#include "http/blocking_pool.hpp"

namespace chancela::http {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
    const bool all_idle = shutdown();
    for (std::thread& t : threads_) {
        if (all_idle) {
            t.join();
        } else {
            t.detach(); // a back end is still running; its thread ends with the process
        }
    }
}

void BlockingPool::submit(Task task) {
    std::unique_lock lock(state_->mutex);
    if (state_->stopped) {
        lock.unlock();
        task(false);
        return;
    }
    state_->tasks.push_back(std::move(task));
    if (state_->idle == 0 && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([state = state_] { work(state); });
        } catch (...) {
            // No new thread: the task waits for a busy one, unless there is none at all.
            if (threads_.empty()) {
                Task lost = std::move(state_->tasks.back());
                state_->tasks.pop_back();
                lock.unlock();
                lost(false);
            }
        }
        return;
    }
    state_->ready.notify_one();
}

bool BlockingPool::shutdown() {
    std::deque<Task> cancelled;
    bool all_idle = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        cancelled.swap(state_->tasks);
        all_idle = state_->idle == threads_.size();
    }
    state_->ready.notify_all();
    for (Task& task : cancelled) {
        task(false);
    }
    return all_idle;
}

void BlockingPool::work(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        state->ready.wait(lock, [&] { return state->stopped || !state->tasks.empty(); });
        --state->idle;
        if (state->tasks.empty()) {
            return;
        }
        Task task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task(true);
        task = nullptr;
        lock.lock();
    }
}

} // namespace chancela::http
