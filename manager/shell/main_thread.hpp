#pragma once

// The main thread's event loop and the one way other threads reach it.
//
// GTK and WebKit are used on the main thread only. Any thread may post work
// to it; a post after the loop has ended is dropped at once, never waited
// on. A thread that waits for a result of the main thread (call) is released
// when the loop ends, so nothing can hang on a loop that is gone. Callers
// hold no lock of their own while they wait.

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace tessel::shell {

class MainThread {
public:
    // The calling thread becomes the main thread; the loop runs on GLib's
    // default context.
    MainThread();
    ~MainThread();
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

    // Queues the work; everything posted runs in order, in one batch per
    // loop iteration. False when the loop has ended: the work is dropped.
    bool post(std::function<void()> work);

    // Runs the work on the main thread and returns its result; nullopt when
    // the loop ended before the work ran (or the work threw). On the main
    // thread itself the work runs at once.
    template <class Work>
    auto call(Work work) -> std::optional<std::invoke_result_t<Work&>>;

    bool on_main_thread() const { return std::this_thread::get_id() == main_id_; }

    // Runs the loop until quit(); then the loop counts as ended: queued work
    // is dropped and every waiter is released.
    void run();
    void quit();
    bool ended() const;

private:
    static gboolean dispatch(GSource* source, GSourceFunc callback, gpointer user_data);
    void drain();
    void close();

    std::thread::id main_id_;
    GSource* source_ = nullptr;
    GMainLoop* loop_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable settled_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
    bool ended_ = false;
};

template <class Work>
auto MainThread::call(Work work) -> std::optional<std::invoke_result_t<Work&>> {
    using Value = std::invoke_result_t<Work&>;
    if (on_main_thread()) return std::optional<Value>(work());
    struct Slot {
        std::optional<Value> value;
        bool done = false;
    };
    auto slot = std::make_shared<Slot>();
    const bool posted = post([this, slot, work = std::move(work)]() mutable {
        std::optional<Value> value;
        try {
            value.emplace(work());
        } catch (...) {
            // The waiter is released without a value.
        }
        std::lock_guard lock(mutex_);
        slot->value = std::move(value);
        slot->done = true;
        settled_.notify_all();
    });
    if (!posted) return std::nullopt;
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [&] { return slot->done || ended_; });
    return std::move(slot->value);
}

}  // namespace tessel::shell
