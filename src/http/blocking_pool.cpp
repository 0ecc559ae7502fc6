#include "http/blocking_pool.hpp"

#include <algorithm>

namespace chancela::http {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      state_(std::make_shared<State>(idle_timeout)) {}

BlockingPool::~BlockingPool() {
    const bool all_idle = shutdown();
    // Once stopped, no thread takes itself out of the list any more.
    std::list<std::thread> threads;
    {
        std::lock_guard lock(state_->mutex);
        threads.swap(state_->threads);
    }
    for (std::thread& t : threads) {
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
    if (state_->idle > 0) {
        // The thread woken here is spoken for from now on, not once it has the lock again: a
        // task submitted right after must not count on it.
        --state_->idle;
        ++state_->woken;
        state_->ready.notify_one();
        return;
    }
    if (state_->threads.size() < max_threads_) {
        try {
            state_->threads.emplace_back([state = state_] { work(state); });
        } catch (...) {
            // No new thread: the task waits for a busy one, unless there is none at all.
            if (state_->threads.empty()) {
                Task lost = std::move(state_->tasks.back());
                state_->tasks.pop_back();
                lock.unlock();
                lost(false);
            }
        }
    }
}

bool BlockingPool::shutdown() {
    std::deque<Task> cancelled;
    bool all_idle = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        cancelled.swap(state_->tasks);
        all_idle = state_->busy == 0;
    }
    state_->ready.notify_all();
    for (Task& task : cancelled) {
        task(false);
    }
    return all_idle;
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads.size();
}

std::size_t BlockingPool::idle_threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle;
}

void BlockingPool::work(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (!state->tasks.empty()) {
            Task task = std::move(state->tasks.front());
            state->tasks.pop_front();
            ++state->busy;
            lock.unlock();
            task(true);
            task = nullptr;
            lock.lock();
            --state->busy;
            continue;
        }
        if (state->stopped) {
            return;
        }
        ++state->idle;
        state->ready.wait_for(lock, state->idle_timeout,
                              [&] { return state->stopped || state->woken > 0; });
        if (state->woken > 0) {
            // Whichever waiting thread wakes first takes the claim; the counts stay right
            // because waiting threads are interchangeable.
            --state->woken;
            continue;
        }
        --state->idle;
        if (state->stopped) {
            return;
        }
        // Idle for the whole timeout: the thread ends and nobody needs to join it.
        const auto self =
            std::ranges::find(state->threads, std::this_thread::get_id(), &std::thread::get_id);
        if (self != state->threads.end()) {
            self->detach();
            state->threads.erase(self);
        }
        return;
    }
}

} // namespace chancela::http
