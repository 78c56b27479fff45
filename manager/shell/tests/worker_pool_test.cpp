/*
 * Checks that a pool of four runs four tasks at once, and that a shutdown with a time limit drops
 * queued work, reports whether running tasks ended and makes later submissions fail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "worker_pool.hpp"

namespace tessel::shell {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsTasksSideBySide) {
    WorkerPool pool(4);
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            std::unique_lock lock(mutex);
            ++arrived;
            changed.notify_all();
            // Only ends when all four are running at once.
            changed.wait_for(lock, 10s, [&] { return arrived == 4; });
        }));
    }
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return arrived == 4; }));
    }
    EXPECT_TRUE(pool.shutdown(20s));
    EXPECT_FALSE(pool.submit([] {}));
}

TEST(WorkerPool, ShutdownDropsQueuedTasksAndGivesUpOnAHangingOne) {
    auto pool = std::make_unique<WorkerPool>(1);
    std::atomic<bool> release{false}, started{false}, queued_ran{false};
    pool->submit([&] {
        started = true;
        while (!release) std::this_thread::sleep_for(1ms);
    });
    // The single worker is held by the first task, so this one is still queued when the shutdown
    // begins.
    pool->submit([&] { queued_ran = true; });
    while (!started) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(pool->shutdown(50ms));
    release = true;
    // A shutdown that timed out can be repeated: with the task released, the second call sees it
    // end and returns true.
    EXPECT_TRUE(pool->shutdown(10s));
    EXPECT_FALSE(queued_ran);
}

}  // namespace
}  // namespace tessel::shell
