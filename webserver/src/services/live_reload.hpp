#pragma once

// Live reload: every file saved in a watched route folder is sent, with its
// URL path and whole text, to every WebSocket client of "/ws".
//
// A folder watcher's thread hands each change to its watch task through a
// channel of one; the task reads the file and broadcasts the message; one
// task per WebSocket connection forwards the broadcasts to its client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "net/connection_registry.hpp"
#include "http/message.hpp"
#include "platform/folder_watcher.hpp"
#include "net/shutdown_signal.hpp"
#include "net/wakeup.hpp"

namespace quarlet {

class LiveReloadReceiver;

// The sending end of the live-reload broadcast channel; copies share the
// channel, which closes when the last copy goes.
class LiveReloadSender {
public:
    // Keeps the newest `capacity` messages, rounded up to a power of two.
    explicit LiveReloadSender(std::size_t capacity);

    // Hands the message to every receiver and never waits for one. False,
    // and the message dropped, when there is no receiver.
    bool send(std::string message) const;
    // A receiver of every message sent from now on.
    LiveReloadReceiver subscribe() const;
    std::size_t capacity() const;

    struct Channel;

private:
    struct Handle;
    std::shared_ptr<Handle> handle_;
};

class LiveReloadReceiver {
public:
    struct Received {
        SharedText message;       // the next message; null when there is none
        std::uint64_t missed = 0;  // fell behind: this many were lost, and the
                                   // next receive goes on with the oldest kept
        bool closed = false;       // no sender is left and nothing is kept
    };

    LiveReloadReceiver(LiveReloadReceiver&& other) noexcept;
    LiveReloadReceiver& operator=(LiveReloadReceiver&& other) noexcept;
    ~LiveReloadReceiver();

    Received try_receive();
    // Has `wake` notified at the next send, or when the last sender goes.
    // False, with nothing arranged, when there is something to take now.
    bool notify_on_send(const Wakeup& wake);

private:
    friend class LiveReloadSender;
    LiveReloadReceiver(std::shared_ptr<LiveReloadSender::Channel> channel, std::uint64_t next, std::uint64_t id);
    void release();
    std::shared_ptr<LiveReloadSender::Channel> channel_;
    std::uint64_t next_ = 0;
    std::uint64_t id_ = 0;
};

// The channel of one between a folder watcher's thread and its watch task.
// The thread waits while the place is taken, so a busy task holds the
// watcher back instead of letting changes pile up.
class WatchEventChannel {
public:
    explicit WatchEventChannel(Wakeup wake);
    // On the watcher's thread: waits for the place; false at once when the
    // task has gone.
    bool send(tessel::platform::FolderChange change);
    std::optional<tessel::platform::FolderChange> try_receive();
    // The task has gone: a waiting or later send fails.
    void close();

private:
    std::mutex mutex_;
    std::condition_variable room_;
    std::optional<tessel::platform::FolderChange> slot_;
    bool closed_ = false;
    Wakeup wake_;
};

// What start-up makes for live reload; the "/ws" route and every task hold a
// copy.
struct LiveReload {
    static constexpr std::size_t channel_capacity = 100;

    explicit LiveReload(ShutdownSignal& stop);

    LiveReloadSender sender;
    ShutdownSignal* shutdown;
    // The socket and watch tasks still running: at the stop the process gives
    // them a moment to end (the sockets to send their close frames).
    std::shared_ptr<ConnectionRegistry> tasks;
};

// The URL path of a changed file: the route prefix and the path below the
// watched folder as "{}/{}", then each "//" made "/" once, left to right.
std::string live_reload_url_path(std::string_view prefix, std::string_view relative);

// The message for one changed file, as compact JSON: {"content":..,"path":..}.
std::string live_reload_message(std::string_view content, std::string_view path);

// Watches one route folder (canonical) and broadcasts its saved files until
// the stop. The watcher is in place when this returns; when it cannot be set
// up, the reason goes to standard error and the server runs on without live
// reload for the folder. The watch task runs on `executor`.
void watch_folder(asio::any_io_executor executor, std::filesystem::path folder, std::string prefix, LiveReload live);

// The watcher's callback: hands a change to the watch task, waiting while
// the task is busy with the one before. Errors are dropped.
void forward_watch_event(WatchEventChannel& channel, tessel::Result<tessel::platform::FolderChange> event);

// GET "/ws": checks the upgrade request, subscribes a receiver and answers
// 101 with the take-over of the connection, or refuses.
Response accept_live_reload(const Request& request, const LiveReload& live);

using LiveReloadSocket = beast::websocket::stream<asio::ip::tcp::socket>;

// Forwards every broadcast to the client as a text frame until the client
// goes, a send fails or the stop comes (then a close frame without payload).
asio::awaitable<void> run_live_reload_socket(LiveReloadSocket socket, LiveReloadReceiver receiver, LiveReload live);

}  // namespace quarlet
