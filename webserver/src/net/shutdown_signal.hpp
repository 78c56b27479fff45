#pragma once

// The trigger of the orderly stop. It is a latch: once the stop has been
// asked for, every wait completes, also a wait that starts later. (A task
// that was busy between two waits when the stop came must still see it.)

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace quarlet {

class ShutdownSignal {
public:
    ShutdownSignal() = default;
    ShutdownSignal(const ShutdownSignal&) = delete;
    ShutdownSignal& operator=(const ShutdownSignal&) = delete;

    // Completes every pending and future wait. Thread-safe; idempotent.
    void trigger();
    bool triggered() const { return triggered_.load(std::memory_order_acquire); }

    // Completes once the stop has been asked for. Abandoning the wait (for
    // example when another branch of `||` wins) releases it.
    boost::asio::awaitable<void> wait();

private:
    std::atomic<bool> triggered_{false};
    std::mutex mutex_;
    std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace quarlet
