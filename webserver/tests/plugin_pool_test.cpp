// The threads plugin calls run on: a call answers its caller on the caller's
// executor, and one that ends while the process is ending leaves the
// caller's executor alone.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "services/plugin_pool.hpp"

namespace quarlet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(PluginPool, ACallResumesItsCallerOnItsOwnThread) {
    PluginPool pool(2);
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

// At the end of the process the pool is closed, then the workers' contexts
// go while a call still runs. When that call ends, nothing of its caller's
// context is used (the sanitizer build sees a use of freed memory if it is).
TEST(PluginPool, ACallThatEndsAfterCloseLeavesItsCallerAlone) {
    PluginPool pool(1);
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
