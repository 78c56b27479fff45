#pragma once

// The threads that run command bodies and other blocking work, so that the
// main thread never waits for a file, a child process or a handler.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessel::shell {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    // Waits for the running tasks without a bound, unless shutdown already
    // succeeded.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task; false after shutdown (the task is dropped). Any number
    // of tasks run at once, up to the number of threads, in no set order.
    bool submit(std::function<void()> task);

    // Takes no more tasks, drops the queued ones and waits at most `bound`
    // for the running ones. True when every thread has ended.
    bool shutdown(std::chrono::milliseconds bound);

    // The default size: enough threads that bodies waiting for the main
    // thread or a file never hold up the rest.
    static std::size_t default_size();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t running_threads_ = 0;
    bool stopping_ = false;
    bool joined_ = false;
};

}  // namespace tessel::shell
