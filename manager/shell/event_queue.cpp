#include "event_queue.hpp"

namespace tessel::shell {

EventQueue::EventQueue(MainThread& main_thread, Deliver deliver)
    : main_thread_(main_thread), deliver_(std::move(deliver)) {}

void EventQueue::push(std::string_view name, nlohmann::json payload) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        pending_.push_back({std::string(name), std::move(payload)});
        if (flush_posted_) return;
        flush_posted_ = true;
    }
    // Posted without the lock held; a post after the loop has ended is
    // dropped, and so are the events with it.
    if (!main_thread_.post([this] { flush(); })) close();
}

void EventQueue::flush() {
    std::vector<PageEvent> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        flush_posted_ = false;
    }
    if (!batch.empty()) deliver_(std::move(batch));
}

void EventQueue::close() {
    std::vector<PageEvent> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(pending_);
}

}  // namespace tessel::shell
