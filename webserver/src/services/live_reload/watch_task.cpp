#include "services/live_reload/watch_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <optional>
#include <unordered_map>

#include "common/utf8.hpp"
#include "net/tasks.hpp"
#include "platform/files.hpp"

namespace quarlet {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tessel::platform::FolderChange;
using tessel::platform::FolderChangeKind;
using tessel::platform::FolderWatcher;

struct WatchedFolder {
    fs::path folder;  // canonical
    std::string prefix;
    LiveReloadSender sender;
    // Path as the watcher reported it, to the file's last-write time in
    // nanoseconds. Never pruned.
    std::unordered_map<std::string, std::int64_t> last_write;
};

// The watcher and its channel, let go in this order: the channel first, so
// that a watcher thread waiting to hand a change over gives up, then the
// watcher, whose thread then ends.
struct WatchResources {
    std::shared_ptr<WatchEventChannel> channel;
    std::unique_ptr<FolderWatcher> watcher;

    WatchResources(std::shared_ptr<WatchEventChannel> c, std::unique_ptr<FolderWatcher> w)
        : channel(std::move(c)), watcher(std::move(w)) {}
    WatchResources(WatchResources&&) noexcept = default;
    WatchResources& operator=(WatchResources&&) = delete;
    ~WatchResources() {
        if (channel) channel->close();
        watcher.reset();
    }
};

// The part of `path` below `folder`, comparing whole components.
std::optional<fs::path> path_below(const fs::path& path, const fs::path& folder) {
    auto part = path.begin();
    for (const auto& expected : folder) {
        if (part == path.end() || *part != expected) return std::nullopt;
        ++part;
    }
    fs::path rest;
    for (; part != path.end(); ++part) rest /= *part;
    return rest;
}

void send_saved_file(WatchedFolder& watched, const fs::path& path, bool record_time) {
    // Links are followed: a link to a regular file counts as one.
    const auto stamp = tessel::files::stamp_of(path);
    if (!stamp || !stamp->regular()) return;
    const std::int64_t last_write = stamp->modified_ns;
    if (record_time) {
        // Recorded before the checks below, so a file that fails one is not
        // looked at again for the same save.
        const auto [known, inserted] = watched.last_write.try_emplace(path.native(), last_write);
        if (!inserted) {
            if (known->second == last_write) return;
            known->second = last_write;
        }
    }
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return;
    // A file reached through a link that points outside is never sent.
    const auto relative = path_below(canonical, watched.folder);
    if (!relative) return;
    const std::string url_path = live_reload_url_path(watched.prefix, tessel::utf8::to_lossy(relative->native()));
    auto content = tessel::files::read_utf8_file(canonical);
    if (!content) return;
    (void)watched.sender.send(live_reload_message(*content, url_path));
}

// A client that has taken nothing for this long is no longer waited for: it
// does not read, and the channel's lag rule drops what it misses.
constexpr auto reader_gone_quiet = std::chrono::milliseconds(500);

// The channel keeps only its capacity, and a burst on this worker can
// outrun a socket task on a worker the system has not run for a moment:
// while a client that still reads is half the capacity behind, the next
// message waits for it (never longer than a quiet client would be waited
// for).
asio::awaitable<void> wait_for_readers(const LiveReloadSender& sender) {
    const std::uint64_t far_behind = sender.capacity() / 2;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    const auto give_up = std::chrono::steady_clock::now() + reader_gone_quiet;
    while (sender.lag_of_takers(reader_gone_quiet) >= far_behind && std::chrono::steady_clock::now() < give_up) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> handle_change(WatchedFolder& watched, const FolderChange& change) {
    bool record_time = true;
    switch (change.kind) {
        case FolderChangeKind::modified:
            break;
        case FolderChangeKind::present:
            // Found in a new folder, perhaps while still being written: its
            // time is not recorded, so that the save's own close, when it
            // comes, is not taken for a repeat.
            record_time = false;
            break;
        default:
            co_return;
    }
    const auto executor = co_await asio::this_coro::executor;
    for (const auto& path : change.paths) {
        co_await wait_for_readers(watched.sender);
        send_saved_file(watched, path, record_time);
        // One path at a time: the other tasks of this worker (the sockets
        // among them) get their turn before the next message, so a folder
        // of many files does not outrun them.
        co_await asio::post(executor, asio::use_awaitable);
    }
}

asio::awaitable<void> run_watch_task(WatchResources resources, Wakeup wake, WatchedFolder watched, LiveReload live,
                                     [[maybe_unused]] ConnectionRegistry::Ticket ticket) {
    const auto executor = co_await asio::this_coro::executor;
    StopNotice stop(executor, *live.shutdown, wake);
    // The stop is a latch: one that came while a change was handled is seen
    // here.
    while (!live.shutdown->triggered()) {
        if (auto change = resources.channel->try_receive()) {
            co_await handle_change(watched, *change);
            continue;
        }
        co_await wake.wait();
    }
    stop.cancel();
}

}  // namespace

void forward_watch_event(WatchEventChannel& channel, tessel::Result<FolderChange> event) {
    if (!event) return;
    // Fails only when the task has gone; the change then has no one to go to.
    (void)channel.send(std::move(event).value());
}

void watch_folder(asio::any_io_executor executor, fs::path folder, std::string prefix, LiveReload live) {
    Wakeup wake(executor);
    auto channel = std::make_shared<WatchEventChannel>(wake);
    auto watcher = FolderWatcher::start(folder, [channel](tessel::Result<FolderChange> event) {
        forward_watch_event(*channel, std::move(event));
    });
    if (!watcher) {
        std::fprintf(stderr, "%s\n", watcher.error().message.c_str());
        return;
    }
    WatchedFolder watched{std::move(folder), std::move(prefix), live.sender, {}};
    auto ticket = live.tasks->add();
    spawn_task(executor,
               run_watch_task(WatchResources(std::move(channel), std::move(*watcher)), std::move(wake),
                              std::move(watched), std::move(live), std::move(ticket)),
               "folder watch");
}

}  // namespace quarlet
