#include "net/connection_registry.hpp"

#include <boost/asio/post.hpp>

namespace quarlet {

ConnectionRegistry::Ticket& ConnectionRegistry::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        release();
        registry_ = std::move(other.registry_);
        entry_ = other.entry_;
    }
    return *this;
}

void ConnectionRegistry::Ticket::on_stop(boost::asio::any_io_executor executor, std::function<void()> finish,
                                         std::function<void()> close_now) {
    if (registry_ == nullptr) return;
    bool stop_now = false;
    {
        std::lock_guard lock(registry_->mutex_);
        entry_->executor = executor;
        entry_->finish = finish;
        entry_->close_now = std::move(close_now);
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

void ConnectionRegistry::close_all() {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
        if (e.close_now) boost::asio::post(e.executor, e.close_now);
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

}  // namespace quarlet
