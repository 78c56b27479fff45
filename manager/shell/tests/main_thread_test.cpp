#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "event_queue.hpp"
#include "main_thread.hpp"

namespace tessel::shell {
namespace {

using namespace std::chrono_literals;

// Each test owns the default context for its run; a source left behind
// would run in the next test.
TEST(MainThread, RunsPostsInOrderAndAnswersCallsFromOtherThreads) {
    MainThread main;
    std::vector<int> order;
    std::optional<int> answer;
    std::thread caller;
    main.post([&] {
        order.push_back(1);
        caller = std::thread([&] {
            answer = main.call([&] {
                EXPECT_TRUE(main.on_main_thread());
                return 42;
            });
            main.post([&] { main.quit(); });
        });
    });
    main.post([&] { order.push_back(2); });
    EXPECT_EQ(main.call([] { return 7; }), 7);  // on the main thread: at once
    main.run();
    caller.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(answer, 42);
}

TEST(MainThread, AfterTheLoopPostsAreDroppedAndWaitersReleased) {
    MainThread main;
    std::atomic<bool> waiting{false};
    std::optional<int> released = 0;
    std::thread waiter;
    main.post([&] {
        waiter = std::thread([&] {
            waiting = true;
            // Queued behind the quit: the loop ends before it runs.
            released = main.call([] { return 1; });
        });
        while (!waiting) std::this_thread::yield();
        std::this_thread::sleep_for(50ms);  // let the call queue up
        main.quit();
    });
    main.run();
    waiter.join();
    EXPECT_EQ(released, std::nullopt);
    EXPECT_TRUE(main.ended());
    bool ran = false;
    EXPECT_FALSE(main.post([&] { ran = true; }));
    EXPECT_EQ(main.call([] { return 2; }), 2);  // the main thread itself still runs its own work
    std::optional<int> from_other = 0;
    std::thread([&] { from_other = main.call([] { return 3; }); }).join();
    EXPECT_EQ(from_other, std::nullopt);
    EXPECT_FALSE(ran);
}

// Pushes from several threads while the loop runs: every event arrives, in
// the order of each pusher's pushes.
TEST(EventQueue, DeliversEveryEventInPushOrder) {
    MainThread main;
    constexpr int threads = 4, per_thread = 5000;
    std::vector<std::vector<int>> seen(threads);
    int total = 0;
    EventQueue queue(main, [&](std::vector<PageEvent>&& batch, const EventQueue::Done&) {
        for (const auto& event : batch) {
            seen[event.payload["t"].get<int>()].push_back(event.payload["n"].get<int>());
            ++total;
        }
        if (total == threads * per_thread) main.quit();
    });
    std::vector<std::thread> pushers;
    for (int t = 0; t < threads; ++t) {
        pushers.emplace_back([&queue, t] {
            for (int n = 0; n < per_thread; ++n) queue.push("server-output", {{"t", t}, {"n", n}});
        });
    }
    main.run();
    for (auto& pusher : pushers) pusher.join();
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(per_thread));
        for (int n = 0; n < per_thread; ++n) ASSERT_EQ(seen[t][n], n);
    }
    // After the loop: dropped at once.
    queue.push("server-output", {{"t", 0}, {"n", 0}});
    EXPECT_EQ(total, threads * per_thread);
}

// However many events arrive while the main thread is busy, they cost it one
// delivery, not one per event. (How many batches a running loop makes
// depends on the scheduler; a busy main thread is the case that matters.)
TEST(EventQueue, WhatArrivesWhileTheMainThreadIsBusyIsOneDelivery) {
    MainThread main;
    constexpr int threads = 4, per_thread = 5000;
    std::vector<int> batch_sizes;
    EventQueue queue(main, [&](std::vector<PageEvent>&& batch, const EventQueue::Done&) {
        batch_sizes.push_back(static_cast<int>(batch.size()));
        main.quit();
    });
    std::vector<std::thread> pushers;
    for (int t = 0; t < threads; ++t) {
        pushers.emplace_back([&queue, t] {
            for (int n = 0; n < per_thread; ++n) queue.push("server-output", {{"t", t}, {"n", n}});
        });
    }
    for (auto& pusher : pushers) pusher.join();
    main.run();
    EXPECT_EQ(batch_sizes, std::vector<int>{threads * per_thread});
}

// While the pages still run a batch the next one waits, and of each server's
// output only the newest lines the page would keep wait with it; other
// events are all kept, in order, each after the lines pushed before it and
// before the lines pushed after it.
TEST(EventQueue, WaitsForThePagesAndKeepsOnlyTheNewestLinesOfEachServer) {
    MainThread main;
    constexpr std::size_t keep = 10;
    std::vector<std::vector<PageEvent>> batches;
    EventQueue::Done held;
    EventQueue queue(
        main,
        [&](std::vector<PageEvent>&& batch, const EventQueue::Done& done) {
            batches.push_back(std::move(batch));
            if (batches.size() == 1) {
                held = done;  // the page is busy with the first batch
                main.post([&] {
                    for (int n = 0; n < 1000; ++n) {
                        queue.push_lines(n % 2 == 0 ? "a" : "b", "stdout", {std::to_string(n)});
                        if (n % 100 == 0) queue.push("server-status", {{"n", n}});
                        // A quiet server: all of its lines are kept, among the status events.
                        if (n % 100 == 50) queue.push_lines("d", "stdout", {std::to_string(n)});
                    }
                    // One read of more lines than are kept: only its newest wait,
                    // and a server's two streams keep the order of their reads.
                    queue.push_lines("c", "stdout", {"995"});
                    std::vector<std::string> many;
                    for (int n = 1000; n < 1030; ++n) many.push_back(std::to_string(n));
                    queue.push_lines("c", "stderr", std::move(many));
                    queue.push_lines("c", "stdout", {"1030", "1031"});
                    queue.push_lines("c", "stderr", {"1032"});
                    main.post([&] { held.reset(); });
                });
            } else {
                main.quit();
            }
        },
        keep);
    queue.push("server-status", {{"n", -1}});
    main.run();

    ASSERT_EQ(batches.size(), 2u);
    ASSERT_EQ(batches[0].size(), 1u);
    std::map<std::string, std::vector<int>> lines;
    std::vector<int> status;
    for (const auto& event : batches[1]) {
        if (event.runs.empty()) {
            EXPECT_EQ(event.name, "server-status");
            status.push_back(event.payload["n"].get<int>());
            continue;
        }
        EXPECT_EQ(event.name, "server-output");
        for (const auto& run : event.runs) {
            for (const auto& line : run.lines) {
                const int n = std::stoi(line);
                const bool err = run.id == "c" && n >= 1000 && n != 1030 && n != 1031;
                EXPECT_EQ(run.stream, err ? "stderr" : "stdout") << "line " << n;
                // Every status event pushed before the line (those below it) came before it.
                const int before = n == 0 ? 0 : std::min((n - 1) / 100 + 1, 10);
                EXPECT_EQ(static_cast<int>(status.size()), before) << "line " << n;
                lines[run.id].push_back(n);
            }
        }
    }
    EXPECT_EQ(status, (std::vector<int>{0, 100, 200, 300, 400, 500, 600, 700, 800, 900}));
    std::map<std::string, std::vector<int>> newest;
    for (int n = 980; n < 1000; ++n) newest[n % 2 == 0 ? "a" : "b"].push_back(n);
    for (int n = 1023; n < 1033; ++n) newest["c"].push_back(n);
    for (int n = 50; n < 1000; n += 100) newest["d"].push_back(n);
    EXPECT_EQ(lines, newest);
}

// A deferral (a click on a page) holds batches back; what is pushed
// meanwhile and after it, lines and other events, still all arrive, in order.
TEST(EventQueue, DeferredEventsAllArriveInOrder) {
    MainThread main;
    constexpr int total = 3000;
    std::vector<int> seen;
    EventQueue queue(main, [&](std::vector<PageEvent>&& batch, const EventQueue::Done&) {
        for (const auto& event : batch) {
            if (event.runs.empty()) {
                seen.push_back(event.payload["n"].get<int>());
                continue;
            }
            for (const auto& run : event.runs) {
                for (const auto& line : run.lines) seen.push_back(std::stoi(line));
            }
        }
        if (seen.size() == total) main.quit();
    });
    std::thread pusher;
    main.post([&] {
        queue.defer(50ms);
        pusher = std::thread([&] {
            for (int n = 0; n < total; ++n) {
                if (n % 500 == 0) {
                    queue.push("server-status", {{"n", n}});
                    main.post([&] { queue.defer(20ms); });
                } else {
                    queue.push_lines("a", "stdout", {std::to_string(n)});
                }
            }
        });
    });
    main.run();
    pusher.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(total));
    for (int n = 0; n < total; ++n) ASSERT_EQ(seen[n], n);
}

}  // namespace
}  // namespace tessel::shell
