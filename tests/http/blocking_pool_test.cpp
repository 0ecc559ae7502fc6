#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "http/blocking_pool.hpp"
#include "support/eventually.hpp"

namespace chancela::http {
namespace {

using test::eventually;
using test::process_threads;

using namespace std::chrono_literals;

// A gate the tasks of a test wait at until the test opens it. Tasks share it, so that a task left
// waiting by a failed test never touches a gate that is gone.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool wait_for_waiters(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return waiting_ >= count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t waiting_ = 0;
    bool open_ = false;
};

// Submits a task that signals the returned future when it has run (true) or was cancelled;
// with a gate, it runs only once the gate opens.
std::future<bool> submit_marked(BlockingPool& pool, const std::shared_ptr<Gate>& gate = nullptr) {
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    pool.submit([done, gate](bool run) {
        if (run && gate != nullptr) {
            gate->wait();
        }
        done->set_value(run);
    });
    return future;
}

bool ends(std::future<bool>& task) {
    return task.wait_for(5s) == std::future_status::ready;
}

TEST(BlockingPool, ThreadsMadeForABurstEndOnceIdleAndComeBackOnDemand) {
    const std::size_t before = process_threads();
    BlockingPool pool(8, 200ms);
    const auto gate = std::make_shared<Gate>();
    std::vector<std::future<bool>> burst;
    for (int i = 0; i < 8; ++i) {
        burst.push_back(submit_marked(pool, gate));
    }
    ASSERT_TRUE(gate->wait_for_waiters(8));
    EXPECT_EQ(pool.threads(), 8u);
    EXPECT_EQ(process_threads(), before + 8);
    gate->open();
    for (auto& task : burst) {
        ASSERT_TRUE(ends(task));
    }

    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
    EXPECT_TRUE(eventually([&] { return process_threads() == before; })) << process_threads();

    // Work after the threads ended gets a thread again.
    auto again = submit_marked(pool);
    ASSERT_TRUE(ends(again));
    EXPECT_TRUE(again.get());
    EXPECT_EQ(pool.threads(), 1u);
}

TEST(BlockingPool, AnIdleThreadIsReusedWithinTheIdleTimeout) {
    BlockingPool pool(4, 10s);
    auto first = submit_marked(pool);
    ASSERT_TRUE(ends(first));
    ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));
    auto second = submit_marked(pool);
    ASSERT_TRUE(ends(second));
    EXPECT_EQ(pool.threads(), 1u);
}

TEST(BlockingPool, TaskRightAfterOneThatWakesTheOnlyIdleThreadGetsAThreadOfItsOwn) {
    // Several rounds: the fault shows only when the woken thread has not yet run again.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const auto gate = std::make_shared<Gate>();
        BlockingPool pool(4, 10s);
        auto warm = submit_marked(pool);
        ASSERT_TRUE(ends(warm));
        ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));

        auto blocked = submit_marked(pool, gate);
        auto quick = submit_marked(pool);
        const bool ran_alongside = ends(quick);
        gate->open();
        ASSERT_TRUE(ends(blocked));
        ASSERT_TRUE(ran_alongside) << "the second task waited behind the first";
        EXPECT_TRUE(quick.get());
        EXPECT_EQ(pool.threads(), 2u);
    }
}

TEST(BlockingPool, ShutdownCancelsWaitingTasksAndRefusesNewOnes) {
    const auto gate = std::make_shared<Gate>();
    BlockingPool pool(1, 10s);
    auto running = submit_marked(pool, gate);
    ASSERT_TRUE(gate->wait_for_waiters(1));
    auto queued = submit_marked(pool);
    EXPECT_FALSE(pool.shutdown()); // one task still runs
    ASSERT_TRUE(ends(queued));
    EXPECT_FALSE(queued.get());
    auto late = submit_marked(pool);
    ASSERT_TRUE(ends(late));
    EXPECT_FALSE(late.get());
    gate->open();
    ASSERT_TRUE(ends(running));
    EXPECT_TRUE(running.get());
    EXPECT_TRUE(eventually([&] { return pool.shutdown(); })); // the threads can now be joined
}

} // namespace
} // namespace chancela::http
