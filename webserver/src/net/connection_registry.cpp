/*
 * One mutex guards the list of entries and the hooks stored in them, and each ticket owns one
 * entry. add() creates the entry, on_stop() fills it in, and release() erases it and wakes whoever
 * waits for the list to empty. stop_all() posts the finish hooks; drain() then watches how much
 * each socket moves and posts close_now for those that stall.
 */
#include "net/connection_registry.hpp"

#include <boost/asio/post.hpp>

namespace quarlet {

ConnectionRegistry::Ticket& ConnectionRegistry::Ticket::operator=(Ticket&& other) noexcept {
    // Without this check a self-assignment would unregister the very entry it is meant to keep.
    if (this != &other) {
        release();
        registry_ = std::move(other.registry_);
        entry_ = other.entry_;
    }
    return *this;
}

void ConnectionRegistry::Ticket::on_stop(boost::asio::any_io_executor executor, tessel::platform::NativeSocket socket,
                                         std::function<void()> finish, std::function<void()> close_now) {
    if (registry_ == nullptr) return;
    bool stop_now = false;
    {
        std::lock_guard lock(registry_->mutex_);
        entry_->executor = executor;
        entry_->finish = finish;
        entry_->close_now = std::move(close_now);
        entry_->socket = socket;
        // stop_all() sets the flag and walks the entries under this same mutex, so a hook stored
        // before the stop is posted there and one stored later is posted here, not both.
        stop_now = registry_->stopping();
    }
    // A connection that registers after the stop was announced hears it too.
    if (stop_now && finish) boost::asio::post(executor, std::move(finish));
}

void ConnectionRegistry::Ticket::release() {
    if (registry_ == nullptr) return;
    std::function<void()> hook;
    {
        std::lock_guard lock(registry_->mutex_);
        registry_->entries_.erase(entry_);
        registry_->ended_.fetch_add(1, std::memory_order_relaxed);
        if (registry_->entries_.empty()) registry_->emptied_.notify_all();
        hook.swap(registry_->next_end_);
    }
    // Done after the lock is let go, since this may drop the last reference and destroy the
    // registry with its mutex. The hook sits in a local by now and outlives that.
    registry_.reset();
    if (hook) hook();
}

void ConnectionRegistry::on_next_end(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    next_end_ = std::move(hook);
}

ConnectionRegistry::Ticket ConnectionRegistry::add() {
    std::lock_guard lock(mutex_);
    entries_.emplace_back();
    return Ticket(shared_from_this(), std::prev(entries_.end()));
}

void ConnectionRegistry::stop_all() {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_release);
    for (auto& e : entries_) {
        if (e.finish) boost::asio::post(e.executor, e.finish);
    }
}

bool ConnectionRegistry::wait_until_empty(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (timeout == std::chrono::milliseconds::max()) {
        emptied_.wait(lock, [&] { return entries_.empty(); });
        return true;
    }
    return emptied_.wait_for(lock, timeout, [&] { return entries_.empty(); });
}

bool ConnectionRegistry::drain(std::chrono::milliseconds stalled, std::chrono::milliseconds closing) {
    using namespace std::chrono_literals;
    const auto start = Clock::now();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (emptied_.wait_for(lock, 500ms, [&] { return entries_.empty(); })) return true;
        const auto now = Clock::now();
        bool waiting_for_any = false;
        for (auto& e : entries_) {
            if (e.close_sent) {
                // Once closing has been asked for, further progress no longer counts; only the
                // closing window keeps the wait going.
                waiting_for_any = waiting_for_any || now - *e.close_sent < closing;
                continue;
            }
            // Read without the connection's own thread: at worst the number
            // belongs to a socket that has just replaced it, which only
            // delays this connection's close by one look.
            const auto progress =
                e.socket >= 0 ? tessel::platform::transfer_progress(e.socket) : std::optional<std::uint64_t>();
            // The first look starts the count: from now if progress can be read, else from the
            // start of the drain. With `stalled` at 10 s, an unreadable socket is closed at the
            // first look 10 s after the start, while every change seen gives a readable one
            // another 10 s.
            if (!e.moved || (progress && progress != e.progress)) {
                e.progress = progress;
                e.moved = progress ? now : start;
            }
            if (now - *e.moved < stalled) {
                waiting_for_any = true;
                continue;
            }
            e.close_sent = now;
            if (e.close_now) {
                boost::asio::post(e.executor, e.close_now);
                waiting_for_any = true;
            }
        }
        if (!waiting_for_any) return false;
    }
}

}  // namespace quarlet
