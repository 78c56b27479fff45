// The threads plugin calls run on: a call answers its caller on the caller's
// executor, calls that find every thread busy get threads of their own up to
// the bound, and one that ends while the process is ending leaves the
// caller's executor alone.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "services/plugin_pool.hpp"

namespace quarlet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(PluginPool, ACallResumesItsCallerOnItsOwnThread) {
    PluginPool pool(2, 2);
    asio::io_context context;
    std::thread::id ran_on;
    std::thread::id resumed_on;
    bool finished = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            finished = co_await pool.run([&] { ran_on = std::this_thread::get_id(); });
            resumed_on = std::this_thread::get_id();
        },
        asio::detached);
    context.run();
    EXPECT_TRUE(finished);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// Two threads kept, four at most: four calls that wait for a gate all run
// at once; a fifth waits until one of them ends and then runs on one of
// their threads.
TEST(PluginPool, BusyThreadsGetCompanyUpToTheBound) {
    PluginPool pool(2, 4);
    asio::io_context context;
    std::promise<void> open_gate;
    const auto gate = open_gate.get_future().share();
    std::mutex mutex;
    std::set<std::thread::id> threads;
    int running = 0;
    int finished = 0;
    const auto call = [&](bool wait_for_gate) -> asio::awaitable<void> {
        co_await pool.run([&, wait_for_gate] {
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
                ++running;
            }
            if (wait_for_gate) gate.wait();
        });
        ++finished;
    };
    const auto running_now = [&] {
        std::lock_guard lock(mutex);
        return running;
    };
    for (int i = 0; i < 4; ++i) asio::co_spawn(context, call(true), asio::detached);
    for (int i = 0; i < 1000 && running_now() < 4; ++i) context.run_for(10ms);
    EXPECT_EQ(running_now(), 4);
    asio::co_spawn(context, call(false), asio::detached);
    context.run_for(100ms);
    EXPECT_EQ(running_now(), 4);  // the fifth waits
    open_gate.set_value();
    for (int i = 0; i < 1000 && finished < 5; ++i) context.run_for(10ms);
    EXPECT_EQ(finished, 5);
    EXPECT_EQ(threads.size(), 4u);
}

// At the end of the process the pool is closed, then the workers' contexts
// go while a call still runs. When that call ends, nothing of its caller's
// context is used (the sanitizer build sees a use of freed memory if it is).
TEST(PluginPool, ACallThatEndsAfterCloseLeavesItsCallerAlone) {
    PluginPool pool(1, 1);
    std::promise<void> started;
    std::promise<void> release;
    std::promise<void> ended;
    bool resumed = false;
    {
        auto context = std::make_unique<asio::io_context>();
        asio::co_spawn(
            *context,
            [&, gate = release.get_future().share()]() -> asio::awaitable<void> {
                co_await pool.run([&, gate] {
                    started.set_value();
                    gate.wait();
                    ended.set_value();
                });
                resumed = true;
            },
            asio::detached);
        auto running = started.get_future();
        while (running.wait_for(0ms) != std::future_status::ready) context->run_for(10ms);
        pool.close();
    }
    release.set_value();
    ended.get_future().wait();
    // The pool's thread finishes the call after `ended`: a moment for it.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace quarlet
