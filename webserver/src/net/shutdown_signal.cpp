/*
 * Parks each waiting coroutine on a timer that trigger() cancels, with the waiter list and the
 * setting of the flag guarded by one mutex.
 */
#include "net/shutdown_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarlet {

void ShutdownSignal::trigger() {
    std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters;
    {
        std::lock_guard lock(mutex_);
        // Only the first call gets past the exchange; a second one returns with the list
        // untouched.
        if (triggered_.exchange(true)) return;
        waiters.swap(waiters_);
    }
    for (auto& weak : waiters) {
        if (auto timer = weak.lock()) {
            // Timers are not thread-safe: cancel on the waiter's own executor.
            boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        }
    }
}

boost::asio::awaitable<void> ShutdownSignal::wait() {
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that trigger() holds: a waiter either sees the flag here or is in
        // the list before trigger() swaps it out, so no wake falls between.
        if (triggered_.load()) co_return;
        std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
        waiters_.push_back(timer);
    }
    // Ends by cancellation: either the trigger or an abandoning caller.
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace quarlet
