/*
 * Runs queued tasks on a fixed set of threads that share one queue guarded by mutex_. submit wakes
 * one thread through wake_; the threads loop in work until stopping_ is set, then count themselves
 * out, and the last one signals ended_. shutdown waits for that signal before it joins, which
 * gives the wait a bound that join itself lacks.
 */
#include "worker_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace tessel::shell {

WorkerPool::WorkerPool(std::size_t threads) {
    // Set before the first thread starts, because a thread takes itself off this number as it
    // ends. It counts live threads, not busy ones.
    running_threads_ = threads;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    if (!joined_) (void)shutdown(std::chrono::milliseconds::max());
}

std::size_t WorkerPool::default_size() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

bool WorkerPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) break;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            // A task answers its own failures; this is the last boundary.
            std::fprintf(stderr, "tessel-manager: a task failed: %s\n", e.what());
        }
    }
    std::lock_guard lock(mutex_);
    if (--running_threads_ == 0) ended_.notify_all();
}

bool WorkerPool::shutdown(std::chrono::milliseconds bound) {
    std::deque<std::function<void()>> dropped;
    bool all_ended = false;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        wake_.notify_all();
        const auto done = [this] { return running_threads_ == 0; };
        // The largest duration means no bound and is kept out of wait_for, where adding it to the
        // current time would overflow.
        if (bound == std::chrono::milliseconds::max()) {
            ended_.wait(lock, done);
            all_ended = true;
        } else {
            all_ended = ended_.wait_for(lock, bound, done);
        }
    }
    // Destroyed only after the lock is released: a dropped task's captures may run code as they
    // go, and a submit from there would need mutex_.
    dropped.clear();
    if (!all_ended) return false;
    if (!joined_) {
        for (auto& thread : threads_) thread.join();
        joined_ = true;
    }
    return true;
}

}  // namespace tessel::shell
