#pragma once

// The two channels of live reload: the broadcast channel from the watch
// tasks to every WebSocket task, and the channel of one from a folder
// watcher's thread to its watch task.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "net/wakeup.hpp"
#include "platform/folder_watcher.hpp"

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
    // How far the receiver furthest behind is, among those that have taken
    // a message (or subscribed) within `within`: the ones that still read.
    std::uint64_t lag_of_takers(std::chrono::steady_clock::duration within) const;

    struct Channel;

private:
    struct Handle;
    std::shared_ptr<Handle> handle_;
};

class LiveReloadReceiver {
public:
    struct Received {
        SharedText message;        // the next message; null when there is none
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

}  // namespace quarlet
