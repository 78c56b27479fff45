#include "event_queue.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tessel::shell {

// Shared with the posted flushes and the tokens of batches in flight, which
// may outlive the queue by a moment at exit.
struct EventQueue::Shared : std::enable_shared_from_this<EventQueue::Shared> {
    Shared(MainThread& main_thread, Deliver deliver, std::size_t keep)
        : main_thread(main_thread), deliver(std::move(deliver)), keep_per_source(keep), compact_at(2 * keep) {}

    MainThread& main_thread;
    const Deliver deliver;
    const std::size_t keep_per_source;

    std::mutex mutex;
    std::vector<PageEvent> pending;
    std::size_t droppable = 0;  // pending events with a source
    std::size_t compact_at;
    bool flush_posted = false;
    bool in_flight = false;
    bool closed = false;
    std::uint64_t batch = 0;

    // Main thread only.
    guint stall_timer = 0;

    // Under the lock: keeps the newest `keep_per_source` events of each
    // source. Run when the droppable events have doubled since the last
    // time, so a push costs amortised constant time.
    void compact() {
        std::unordered_map<std::string_view, std::size_t> kept;
        std::vector<PageEvent> survivors;
        survivors.reserve(pending.size());
        std::vector<bool> keep(pending.size(), true);
        for (std::size_t i = pending.size(); i-- > 0;) {
            if (pending[i].source.empty()) continue;
            if (++kept[pending[i].source] > keep_per_source) keep[i] = false;
        }
        droppable = 0;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (!keep[i]) continue;
            if (!pending[i].source.empty()) ++droppable;
            survivors.push_back(std::move(pending[i]));
        }
        pending.swap(survivors);
        compact_at = std::max(2 * keep_per_source, 2 * droppable);
    }

    void post_flush() {
        if (!main_thread.post([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->flush();
            })) {
            std::lock_guard lock(mutex);
            closed = true;
            pending.clear();
        }
    }

    void flush() {
        std::vector<PageEvent> events;
        std::uint64_t number = 0;
        {
            std::lock_guard lock(mutex);
            flush_posted = false;
            if (pending.empty() || in_flight || closed) return;
            events.swap(pending);
            droppable = 0;
            compact_at = 2 * keep_per_source;
            in_flight = true;
            number = ++batch;
        }
        Done done(nullptr, [weak = weak_from_this(), number](void*) {
            if (auto self = weak.lock()) self->delivered(number);
        });
        deliver(std::move(events), done);
        if (done.use_count() > 1) {
            stall_timer = g_timeout_add_full(
                G_PRIORITY_DEFAULT, stall_bound_ms,
                [](gpointer data) -> gboolean {
                    auto& [weak, number] = *static_cast<std::pair<std::weak_ptr<Shared>, std::uint64_t>*>(data);
                    if (auto self = weak.lock()) {
                        self->stall_timer = 0;
                        self->delivered(number);
                    }
                    return G_SOURCE_REMOVE;
                },
                new std::pair<std::weak_ptr<Shared>, std::uint64_t>(weak_from_this(), number),
                [](gpointer data) { delete static_cast<std::pair<std::weak_ptr<Shared>, std::uint64_t>*>(data); });
        }
    }

    // Main thread: the pages have run batch `number` (or it timed out).
    void delivered(std::uint64_t number) {
        bool next = false;
        {
            std::lock_guard lock(mutex);
            if (!in_flight || number != batch) return;
            in_flight = false;
            next = !closed && !pending.empty() && !flush_posted;
            if (next) flush_posted = true;
        }
        if (stall_timer != 0) {
            g_source_remove(stall_timer);
            stall_timer = 0;
        }
        if (next) post_flush();
    }
};

EventQueue::EventQueue(MainThread& main_thread, Deliver deliver, std::size_t keep_per_source)
    : shared_(std::make_shared<Shared>(main_thread, std::move(deliver), keep_per_source)) {}

EventQueue::~EventQueue() {
    close();
    if (shared_->stall_timer != 0 && shared_->main_thread.on_main_thread()) g_source_remove(shared_->stall_timer);
}

void EventQueue::push(std::string_view name, nlohmann::json payload, std::string source) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed) return;
        const bool droppable = !source.empty();
        shared_->pending.push_back({std::string(name), std::move(payload), std::move(source)});
        if (droppable && ++shared_->droppable > shared_->compact_at) shared_->compact();
        if (shared_->flush_posted || shared_->in_flight) return;
        shared_->flush_posted = true;
    }
    // Posted without the lock held; a post after the loop has ended is
    // dropped, and so are the events with it.
    shared_->post_flush();
}

void EventQueue::close() {
    std::vector<PageEvent> dropped;
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    dropped.swap(shared_->pending);
}

}  // namespace tessel::shell
