#include "net/wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace quarlet {

namespace asio = boost::asio;

struct Wakeup::State {
    explicit State(asio::any_io_executor ex) : executor(std::move(ex)), timer(executor) {}

    // On the executor's own thread only: the timer is not thread-safe.
    void wake() {
        pending = true;
        timer.cancel();
    }

    const asio::any_io_executor executor;
    asio::steady_timer timer;
    bool pending = false;
};

Wakeup::Wakeup(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

void Wakeup::notify() const {
    // A task of the same worker wakes it directly, which is the common case
    // on a busy connection; any other thread posts.
    const auto* own = state_->executor.target<asio::io_context::executor_type>();
    if (own != nullptr && own->running_in_this_thread()) {
        state_->wake();
        return;
    }
    asio::post(state_->executor, [weak = std::weak_ptr<State>(state_)] {
        if (auto state = weak.lock()) state->wake();
    });
}

asio::awaitable<void> Wakeup::wait() const {
    const auto state = state_;
    if (!state->pending) {
        state->timer.expires_at(asio::steady_timer::time_point::max());
        co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    state->pending = false;
}

asio::awaitable<bool> Wakeup::wait_for(std::chrono::steady_clock::duration limit) const {
    const auto state = state_;
    if (!state->pending) {
        state->timer.expires_after(limit);
        co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return std::exchange(state->pending, false);
}

}  // namespace quarlet
