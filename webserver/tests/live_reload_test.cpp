// The live-reload broadcast channel, the watch-event channel of one, and the
// message and URL path of a changed file.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <thread>

#include "services/live_reload/live_reload.hpp"
#include "services/live_reload/watch_task.hpp"

namespace quarlet {
namespace {

using namespace std::chrono_literals;
using tessel::platform::FolderChange;
using tessel::platform::FolderChangeKind;

std::string text_of(const LiveReloadReceiver::Received& r) { return r.message ? *r.message : "<none>"; }

TEST(LiveReloadChannel, KeepsAPowerOfTwoAndNeedsAReceiver) {
    LiveReloadSender sender(LiveReload::channel_capacity);
    EXPECT_EQ(sender.capacity(), 128u);
    EXPECT_EQ(LiveReloadSender(128).capacity(), 128u);
    // A capacity that is no power of two is rounded up to the next one: 129 becomes 256, while 128
    // stays as it is.
    EXPECT_EQ(LiveReloadSender(129).capacity(), 256u);
    // Nothing has subscribed to this sender, so send reports false. The tests below subscribe
    // first and assert true.
    EXPECT_FALSE(sender.send("nobody listens"));
}

TEST(LiveReloadChannel, EveryReceiverGetsEverythingSentAfterItSubscribed) {
    LiveReloadSender sender(4);
    auto early = sender.subscribe();
    ASSERT_TRUE(sender.send("one"));
    // Subscribing between the first and second send fixes where this receiver starts: "one" is
    // never delivered to it. Three messages fit in the capacity of 4, so neither receiver loses
    // any.
    auto late = sender.subscribe();
    ASSERT_TRUE(sender.send("two"));
    ASSERT_TRUE(sender.send("three"));

    for (const char* expected : {"one", "two", "three"}) EXPECT_EQ(text_of(early.try_receive()), expected);
    for (const char* expected : {"two", "three"}) EXPECT_EQ(text_of(late.try_receive()), expected);
    // Once drained, a receiver must report plain emptiness: no message, nothing missed and not
    // closed. Callers tell waiting, lagging and closed apart by these three fields.
    for (auto* r : {&early, &late}) {
        const auto nothing = r->try_receive();
        EXPECT_FALSE(nothing.message);
        EXPECT_EQ(nothing.missed, 0u);
        EXPECT_FALSE(nothing.closed);
    }
}

TEST(LiveReloadChannel, ReceiverThatFellBehindIsToldOnceAndGoesOnWithTheOldestKept) {
    LiveReloadSender sender(LiveReload::channel_capacity);
    auto slow = sender.subscribe();
    auto keeping_up = sender.subscribe();
    // 130 messages go through a channel that keeps 128, so "0" and "1" are lost to the receiver
    // that takes nothing. The one that takes each message at once loses none, which shows that lag
    // is counted per receiver.
    for (int i = 0; i < 130; ++i) {
        ASSERT_TRUE(sender.send(std::to_string(i)));
        EXPECT_EQ(text_of(keeping_up.try_receive()), std::to_string(i));
    }

    // The loss is reported by a receive of its own that carries no message. The next receive then
    // yields "2", the oldest one kept, with the missed count back at zero.
    const auto lagged = slow.try_receive();
    EXPECT_FALSE(lagged.message);
    EXPECT_EQ(lagged.missed, 2u);
    for (int i = 2; i < 130; ++i) {
        const auto r = slow.try_receive();
        ASSERT_EQ(text_of(r), std::to_string(i));
        EXPECT_EQ(r.missed, 0u);
    }
    EXPECT_FALSE(slow.try_receive().message);
}

TEST(LiveReloadChannel, LetsGoOfAMessageOnceEveryReceiverHasIt) {
    LiveReloadSender sender(8);
    auto a = sender.subscribe();
    std::optional<LiveReloadReceiver> b = sender.subscribe();
    ASSERT_TRUE(sender.send(std::string(1000, 'x')));
    // The temporary result dies at the end of this statement, so the weak pointer alone remains
    // here and expired() shows whether the channel still holds the text.
    std::weak_ptr<const std::string> kept = a.try_receive().message;
    EXPECT_FALSE(kept.expired());  // b has not taken it yet
    b.reset();                     // a receiver that goes away counts as having it
    EXPECT_TRUE(kept.expired());
}

TEST(LiveReloadChannel, ClosesWhenTheLastSenderGoes) {
    std::optional<LiveReloadSender> sender(std::in_place, 4);
    auto receiver = sender->subscribe();
    // A copy sends into the same channel, so resetting the original leaves the channel open until
    // this one goes too.
    std::optional<LiveReloadSender> copy = *sender;
    ASSERT_TRUE(sender->send("kept"));
    sender.reset();
    EXPECT_FALSE(receiver.try_receive().closed);  // "kept" comes first
    copy.reset();
    asio::io_context context;
    // On a closed channel registering returns false, meaning there is nothing to wait for and the
    // caller should receive again. That receive then reports the closing.
    EXPECT_FALSE(receiver.notify_on_send(Wakeup(context.get_executor())));
    EXPECT_TRUE(receiver.try_receive().closed);
}

// Takes the next message the way a socket task does: waits on its own
// executor until a send wakes it.
asio::awaitable<void> collect(LiveReloadReceiver receiver, std::size_t count, std::promise<std::vector<std::string>> done,
                              std::function<void(std::size_t)> progress) {
    const auto executor = co_await asio::this_coro::executor;
    const Wakeup wake(executor);
    std::vector<std::string> got;
    while (got.size() < count) {
        const auto next = receiver.try_receive();
        if (next.message) {
            got.push_back(*next.message);
            progress(got.size());
            continue;
        }
        // False means the state changed after the empty receive above, so the loop tries again
        // instead of sleeping through a message. Registering has to come before the wait, or no
        // send would wake it.
        if (!receiver.notify_on_send(wake)) continue;
        co_await wake.wait();
    }
    done.set_value(std::move(got));
}

TEST(LiveReloadChannel, WakesAReceiverWaitingOnAnotherThread) {
    LiveReloadSender sender(LiveReload::channel_capacity);
    asio::io_context context;
    std::promise<std::vector<std::string>> done;
    auto result = done.get_future();
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t received = 0;
    // The subscription is made here, on the test's thread and before any send, so the first send
    // finds a receiver even if the worker has not started yet.
    asio::co_spawn(context,
                   collect(sender.subscribe(), 3, std::move(done),
                           [&](std::size_t n) {
                               // The count is written on the worker thread and read by the test's
                               // thread, so both sides hold the mutex.
                               std::lock_guard lock(mutex);
                               received = n;
                               changed.notify_all();
                           }),
                   asio::detached);
    std::thread worker([&] { context.run(); });
    for (std::size_t i = 1; i <= 3; ++i) {
        const std::string number = std::to_string(i);
        ASSERT_TRUE(sender.send("m" + number));
        // Each send after the receiver took the one before, so it waits.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return received == i; }));
    }
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), (std::vector<std::string>{"m1", "m2", "m3"}));
    worker.join();
}

TEST(WatchEventChannel, HoldsOneChangeAndLetsTheWatcherGoWhenClosed) {
    asio::io_context context;
    WatchEventChannel channel{Wakeup(context.get_executor())};
    ASSERT_TRUE(channel.send(FolderChange{FolderChangeKind::modified, {"a"}}));
    std::promise<bool> second;
    // This send needs a thread of its own because it may block while "a" holds the single place.
    // If the test takes "a" first, it finds the place free; the outcome is the same.
    std::thread watcher([&] { second.set_value(channel.send(FolderChange{FolderChangeKind::modified, {"b"}})); });
    // The first stays in its place until taken, whatever the watcher does.
    auto first = channel.try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->paths.at(0), "a");
    // Waiting for this result guarantees that "b" is in place before the receive below
    // dereferences it.
    EXPECT_TRUE(second.get_future().get());
    watcher.join();
    EXPECT_EQ(channel.try_receive()->paths.at(0), "b");
    EXPECT_FALSE(channel.try_receive());

    // A watcher waiting for the place gives up once the task has gone.
    ASSERT_TRUE(channel.send(FolderChange{FolderChangeKind::modified, {"c"}}));
    std::promise<bool> blocked;
    std::thread waiting([&] { blocked.set_value(channel.send(FolderChange{FolderChangeKind::modified, {"d"}})); });
    // The close may come before or after the thread begins to wait. Since "c" is never taken, the
    // send of "d" must return false either way.
    channel.close();
    EXPECT_FALSE(blocked.get_future().get());
    waiting.join();
    EXPECT_FALSE(channel.send(FolderChange{FolderChangeKind::modified, {"e"}}));
}

TEST(LiveReloadMessage, UrlPathJoinsPrefixAndRelativePath) {
    struct Case {
        const char* prefix;
        const char* relative;
        const char* url;
    };
    const Case cases[] = {
        {"/docs", "css/site.css", "/docs/css/site.css"},
        {"/docs/", "css/site.css", "/docs/css/site.css"},
        {"", "css/site.css", "/css/site.css"},
        {"/a//", "x", "/a//x"},  // "///" becomes "//": one pass, left to right
        {"/a", "b c%20ü.html", "/a/b c%20ü.html"},  // nothing is encoded
    };
    // A prefix that ends in a slash gains no second one: "/docs/" and "css/site.css" give
    // "/docs/css/site.css". An empty prefix still gives a leading slash.
    for (const auto& c : cases) EXPECT_EQ(live_reload_url_path(c.prefix, c.relative), c.url) << c.prefix << c.relative;
}

TEST(LiveReloadMessage, IsCompactJsonWithContentFirst) {
    EXPECT_EQ(live_reload_message("a\"b\\c\b\t\n\f\r\x01\x1f\x7f é😀/", "/p/ü.html"),
              "{\"content\":\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é😀/\",\"path\":\"/p/ü.html\"}");
    EXPECT_EQ(live_reload_message("", "/x"), "{\"content\":\"\",\"path\":\"/x\"}");
}

}  // namespace
}  // namespace quarlet
