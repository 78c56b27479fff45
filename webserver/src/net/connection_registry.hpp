#pragma once

// Keeps count of the server's open connections (and of the live-reload
// tasks), so that the orderly stop can ask each one to finish, close the
// idle ones at once, close those that have stopped moving data, and know
// when the last one has gone.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/sockets.hpp"

namespace quarlet {

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
    using Clock = std::chrono::steady_clock;
    struct Entry {
        boost::asio::any_io_executor executor;
        std::function<void()> finish;
        std::function<void()> close_now;
        tessel::platform::NativeSocket socket = -1;
        // Kept by drain().
        std::optional<std::uint64_t> progress;
        std::optional<Clock::time_point> moved;
        std::optional<Clock::time_point> close_sent;
    };

public:
    // Held by a connection for its whole life; letting go unregisters it.
    // It keeps the registry alive.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket() { release(); }

        // What the connection does at the stop (`finish`: end after the
        // exchange in progress, at once when idle) and once it has stopped
        // moving data on `socket` (`close_now`). Both run on `executor` and
        // must cope with a connection that has gone meanwhile.
        void on_stop(boost::asio::any_io_executor executor, tessel::platform::NativeSocket socket,
                     std::function<void()> finish, std::function<void()> close_now);
        bool stopping() const { return registry_ != nullptr && registry_->stopping(); }

    private:
        friend class ConnectionRegistry;
        Ticket(std::shared_ptr<ConnectionRegistry> r, std::list<Entry>::iterator e)
            : registry_(std::move(r)), entry_(e) {}
        void release();
        std::shared_ptr<ConnectionRegistry> registry_;
        std::list<Entry>::iterator entry_;
    };

    static std::shared_ptr<ConnectionRegistry> create() { return std::shared_ptr<ConnectionRegistry>(new ConnectionRegistry); }

    Ticket add();
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    // Marks the stop and asks every registered connection to finish.
    void stop_all();
    // Blocks until no connection is left, or the time is up (false).
    bool wait_until_empty(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
    // After stop_all: blocks until no connection is left. An exchange that
    // still moves data takes as long as it needs; a connection whose socket
    // has moved nothing for `stalled` (or, without a readable socket, every
    // connection still there after `stalled`) is closed. Gives up (false)
    // when what was closed has not ended within `closing` more.
    bool drain(std::chrono::milliseconds stalled, std::chrono::milliseconds closing);

    // Connections that have ended so far.
    std::uint64_t ended() const { return ended_.load(std::memory_order_relaxed); }
    // Calls `hook` once, on the thread where the next connection ends (not
    // under the registry's lock).
    void on_next_end(std::function<void()> hook);

private:
    ConnectionRegistry() = default;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable emptied_;
    std::list<Entry> entries_;
    std::atomic<std::uint64_t> ended_{0};
    std::function<void()> next_end_;
};

}  // namespace quarlet
