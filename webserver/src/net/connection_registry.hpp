#pragma once

// Keeps count of the server's open connections so that the orderly stop can
// ask each one to finish, close the idle ones at once, and know when the last
// one has gone.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace quarlet {

class ConnectionRegistry {
    struct Entry {
        boost::asio::any_io_executor executor;
        std::function<void()> on_stop;
    };

public:
    // Held by a connection for its whole life; letting go unregisters it.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept : registry_(other.registry_), entry_(other.entry_) { other.registry_ = nullptr; }
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket() { release(); }
        // What the connection does when the stop comes; runs on `executor`.
        void on_stop(boost::asio::any_io_executor executor, std::function<void()> action);
        bool stopping() const { return registry_ != nullptr && registry_->stopping(); }

    private:
        friend class ConnectionRegistry;
        Ticket(ConnectionRegistry* r, std::list<Entry>::iterator e) : registry_(r), entry_(e) {}
        void release();
        ConnectionRegistry* registry_ = nullptr;
        std::list<Entry>::iterator entry_;
    };

    Ticket add();
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    // Marks the stop and tells every registered connection.
    void stop_all();
    // Blocks until no connection is left, or the time is up.
    bool wait_until_empty(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());

private:
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable emptied_;
    std::list<Entry> entries_;
};

}  // namespace quarlet
