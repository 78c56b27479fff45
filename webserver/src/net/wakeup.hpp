#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace quarlet {

// Lets any thread wake one task that waits on its own executor. A wake that
// comes while the task is busy is kept for its next wait, so none is lost.
class Wakeup {
public:
    explicit Wakeup(boost::asio::any_io_executor executor);
    void notify() const;
    // On the executor only: completes at once when a wake came since the
    // last wait, else at the next one.
    boost::asio::awaitable<void> wait() const;
    // The same, giving up after `limit`: false when no wake came by then
    // (or the wait was cancelled).
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quarlet
