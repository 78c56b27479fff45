/*
 * Carries closures from other threads into the GLib loop through a mutex-guarded queue and one
 * custom event source. A post arms the source, the loop calls dispatch, and drain takes the queue
 * and runs it. Once close has set the ended flag, posts are refused and threads blocked in call
 * are woken.
 */
#include "main_thread.hpp"

#include <cstdio>
#include <exception>

namespace tessel::shell {
namespace {

struct MainSource {
    // Has to stay the first member: GLib allocates the whole struct but hands out a GSource
    // pointer, which is cast back to reach owner.
    GSource base;
    MainThread* owner;
};

}  // namespace

MainThread::MainThread() : main_id_(std::this_thread::get_id()) {
    // One source for all posted work: a post makes it ready (thread-safe, it
    // wakes the loop), a dispatch runs everything queued so far.
    static GSourceFuncs funcs = {nullptr, nullptr, &MainThread::dispatch, nullptr, nullptr, nullptr};
    source_ = g_source_new(&funcs, sizeof(MainSource));
    reinterpret_cast<MainSource*>(source_)->owner = this;
    // A ready time of -1 means never; a post sets 0, which means at once.
    g_source_set_ready_time(source_, -1);
    g_source_attach(source_, nullptr);
}

MainThread::~MainThread() {
    close();
    g_source_destroy(source_);
    g_source_unref(source_);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
}

bool MainThread::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(work));
    // Ten posts before a drain arm the source once.
    if (!scheduled_) {
        scheduled_ = true;
        g_source_set_ready_time(source_, 0);
    }
    return true;
}

gboolean MainThread::dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<MainSource*>(source)->owner->drain();
    return G_SOURCE_CONTINUE;
}

void MainThread::drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        // The work runs without the lock, so it may post again; that goes into the next batch.
        // Resetting the flag and the ready time under the same lock keeps a post in between from
        // being left unscheduled.
        batch.swap(queue_);
        scheduled_ = false;
        g_source_set_ready_time(source_, -1);
    }
    for (auto& work : batch) {
        try {
            work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tessel-manager: work on the main thread failed: %s\n", e.what());
        }
    }
}

void MainThread::run() {
    if (loop_ == nullptr) loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    close();
}

void MainThread::quit() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
}

bool MainThread::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void MainThread::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        dropped.swap(queue_);
        settled_.notify_all();
    }
    // Destroyed outside the lock: a dropped closure may release what waits.
}

}  // namespace tessel::shell
