/*
 * Checks from inside the work that it runs on a separate thread with the requested stack and name;
 * the results are plain locals, readable afterwards because the call waits for the thread.
 */
#include "platform/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace tessel::platform {
namespace {

TEST(RunOnThreadWithStack, RunsTheWorkOnANamedThreadWithThatStack) {
    constexpr std::size_t stack = 8 * 1024 * 1024;
    std::size_t seen_stack = 0;
    // Linux thread names take at most 15 bytes and a terminator; "create-context" has 14.
    char seen_name[16] = {};
    std::thread::id seen_thread;
    const auto ran = run_on_thread_with_stack(stack, "create-context", [&] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            (void)pthread_attr_getstacksize(&attributes, &seen_stack);
            pthread_attr_destroy(&attributes);
        }
        (void)pthread_getname_np(pthread_self(), seen_name, sizeof seen_name);
        seen_thread = std::this_thread::get_id();
    });
    ASSERT_TRUE(ran.ok());
    // The system may provide more than was asked for.
    EXPECT_GE(seen_stack, stack);
    EXPECT_STREQ(seen_name, "create-context");
    EXPECT_NE(seen_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace tessel::platform
