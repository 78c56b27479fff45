#include "event_queue.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

namespace tessel::shell {
namespace {

// A main-thread timer that runs `fire` on the object while it lives.
template <class T>
guint add_timer(unsigned ms, std::weak_ptr<T> target, std::function<void(T&)> fire) {
    struct Timer {
        std::weak_ptr<T> target;
        std::function<void(T&)> fire;
    };
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            auto* timer = static_cast<Timer*>(data);
            if (auto self = timer->target.lock()) timer->fire(*self);
            return G_SOURCE_REMOVE;
        },
        new Timer{std::move(target), std::move(fire)}, [](gpointer data) { delete static_cast<Timer*>(data); });
}

}  // namespace

// Shared with the posted flushes, the timers and the tokens of batches in
// flight, which may outlive the queue by a moment at exit.
struct EventQueue::Shared : std::enable_shared_from_this<EventQueue::Shared> {
    Shared(MainThread& main_thread, Deliver deliver, std::size_t keep)
        : main_thread(main_thread), deliver(std::move(deliver)), keep_per_server(keep) {}

    // Where a server's waiting lines are: its runs, oldest first, as
    // (index in pending, index in that event's runs).
    struct ServerLines {
        std::size_t count = 0;
        std::deque<std::pair<std::size_t, std::size_t>> runs;
    };

    MainThread& main_thread;
    const Deliver deliver;
    const std::size_t keep_per_server;

    std::mutex mutex;
    std::vector<PageEvent> pending;
    std::map<std::string, ServerLines, std::less<>> servers;
    bool flush_posted = false;
    bool in_flight = false;
    bool closed = false;
    std::uint64_t batch = 0;

    // Main thread only.
    guint stall_timer = 0;
    guint frame_timer = 0;
    gint64 next_flush_us = 0;

    // Under the lock: the oldest waiting line of the server goes.
    void drop_oldest(ServerLines& server) {
        while (!server.runs.empty()) {
            const auto [event, run] = server.runs.front();
            auto& lines = pending[event].runs[run].lines;
            if (!lines.empty()) {
                lines.pop_front();
                --server.count;
                return;
            }
            server.runs.pop_front();
        }
    }

    void post_flush() {
        if (!main_thread.post([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->flush();
            })) {
            std::lock_guard lock(mutex);
            closed = true;
            pending.clear();
            servers.clear();
        }
    }

    void flush() {
        const gint64 now = g_get_monotonic_time();
        std::vector<PageEvent> events;
        std::uint64_t number = 0;
        {
            std::lock_guard lock(mutex);
            if (pending.empty() || in_flight || closed) {
                flush_posted = false;
                return;
            }
            if (now < next_flush_us) {
                // Too soon after the last batch: the rest of the interval is
                // waited for, and what comes meanwhile goes with this batch.
                if (frame_timer == 0) {
                    const auto wait_ms = static_cast<unsigned>((next_flush_us - now + 999) / 1000);
                    frame_timer = add_timer<Shared>(wait_ms, weak_from_this(), [](Shared& self) {
                        self.frame_timer = 0;
                        self.flush();
                    });
                }
                return;
            }
            flush_posted = false;
            events.swap(pending);
            servers.clear();
            in_flight = true;
            number = ++batch;
        }
        next_flush_us = now + std::chrono::duration_cast<std::chrono::microseconds>(frame_interval).count();
        // Runs whose lines were all dropped while waiting, and what they leave
        // empty, are no events.
        std::erase_if(events, [](PageEvent& event) {
            if (event.runs.empty()) return false;
            std::erase_if(event.runs, [](const OutputRun& run) { return run.lines.empty(); });
            return event.runs.empty();
        });
        Done done(nullptr, [weak = weak_from_this(), number](void*) {
            if (auto self = weak.lock()) self->delivered(number);
        });
        if (!events.empty()) deliver(std::move(events), done);
        if (done.use_count() > 1) {
            stall_timer = add_timer<Shared>(stall_bound_ms, weak_from_this(), [number](Shared& self) {
                self.stall_timer = 0;
                self.delivered(number);
            });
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

    // Under the lock: whether a flush is to be posted for what was just queued.
    bool wants_flush() {
        if (flush_posted || in_flight) return false;
        flush_posted = true;
        return true;
    }
};

EventQueue::EventQueue(MainThread& main_thread, Deliver deliver, std::size_t keep_per_server)
    : shared_(std::make_shared<Shared>(main_thread, std::move(deliver), keep_per_server)) {}

EventQueue::~EventQueue() {
    close();
    if (!shared_->main_thread.on_main_thread()) return;
    for (guint* timer : {&shared_->stall_timer, &shared_->frame_timer}) {
        if (*timer != 0) g_source_remove(*timer);
        *timer = 0;
    }
}

void EventQueue::push(std::string_view name, nlohmann::json payload) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed) return;
        shared_->pending.push_back({std::string(name), std::move(payload), {}});
        if (!shared_->wants_flush()) return;
    }
    // Posted without the lock held; a post after the loop has ended is
    // dropped, and so are the events with it.
    shared_->post_flush();
}

void EventQueue::push_lines(std::string_view id, std::string_view stream, std::vector<std::string> lines) {
    if (lines.empty()) return;
    {
        std::lock_guard lock(shared_->mutex);
        Shared& s = *shared_;
        if (s.closed) return;
        // The lines join the runs after the newest other event: the server's
        // newest run when it is of this stream and there, else a new run, so
        // a server's lines keep the order they came in, both streams together.
        if (s.pending.empty() || s.pending.back().runs.empty()) s.pending.push_back({"server-output", {}, {}});
        const std::size_t event = s.pending.size() - 1;
        auto& runs = s.pending.back().runs;
        auto server = s.servers.find(id);
        if (server == s.servers.end()) server = s.servers.emplace(std::string(id), Shared::ServerLines{}).first;
        auto& tracked = server->second.runs;
        if (tracked.empty() || tracked.back().first != event || runs[tracked.back().second].stream != stream) {
            tracked.emplace_back(event, runs.size());
            runs.push_back({std::string(id), std::string(stream), {}});
        }
        const std::size_t run = tracked.back().second;
        // More than the page keeps is never queued; older lines make room.
        const std::size_t skip = lines.size() > s.keep_per_server ? lines.size() - s.keep_per_server : 0;
        auto& queued = runs[run].lines;
        std::move(lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end(), std::back_inserter(queued));
        server->second.count += lines.size() - skip;
        while (server->second.count > s.keep_per_server) s.drop_oldest(server->second);
        if (!s.wants_flush()) return;
    }
    shared_->post_flush();
}

void EventQueue::defer(std::chrono::milliseconds wait) {
    const gint64 until = g_get_monotonic_time() + std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    shared_->next_flush_us = std::max(shared_->next_flush_us, until);
}

void EventQueue::close() {
    std::vector<PageEvent> dropped;
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    dropped.swap(shared_->pending);
    shared_->servers.clear();
}

}  // namespace tessel::shell
