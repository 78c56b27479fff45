#include "services/plugin_pool.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/wakeup.hpp"
#include "platform/thread.hpp"

namespace quarlet {
namespace {

struct Job {
    explicit Job(std::function<void()> w, Wakeup d) : work(std::move(w)), done(std::move(d)) {}
    std::function<void()> work;
    Wakeup done;
    std::atomic<bool> finished{false};
    std::atomic<bool> abandoned{false};
};

// A thread beyond those kept ends after this long without a call.
constexpr auto spare_thread_idle = std::chrono::seconds(30);

}  // namespace

struct PluginPool::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> queue;
    bool stopping = false;
    std::size_t kept = 0;
    std::size_t most = 0;
    std::size_t threads = 0;  // running or waiting for a job
    std::size_t idle = 0;     // waiting for a job

    // Under the lock: a thread is started for a job that no waiting thread
    // will take. Returns whether the caller must start it.
    bool reserve_thread() {
        if (stopping || idle >= queue.size() || threads >= most) return false;
        ++threads;
        return true;
    }

    static void start_thread(const std::shared_ptr<Shared>& shared) {
        try {
            // Each thread holds the shared state, so it may outlive the pool.
            std::thread([shared] { shared->serve(); }).detach();
        } catch (const std::system_error&) {
            // The job waits for a thread that runs already.
            std::lock_guard lock(shared->mutex);
            --shared->threads;
        }
    }

    void serve() {
        // A program that a method starts inherits this thread's mask.
        tessel::platform::unblock_all_signals();
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex);
                ++idle;
                while (!stopping && queue.empty()) {
                    const bool timed_out = wake.wait_for(lock, spare_thread_idle) == std::cv_status::timeout;
                    if (timed_out && !stopping && queue.empty() && threads > kept) {
                        --idle;
                        --threads;
                        return;
                    }
                }
                --idle;
                if (stopping) return;
                job = std::move(queue.front());
                queue.pop_front();
                // Let go under the lock, as below.
                if (job->abandoned.load()) {
                    job.reset();
                    continue;
                }
            }
            job->work();
            job->work = nullptr;  // what the call left goes here, on this thread
            // The caller's wakeup is used and let go under the lock, so that
            // once close() has it, no thread touches a caller's executor.
            std::lock_guard lock(mutex);
            if (stopping) {
                keep_at_exit(std::move(job));
                return;
            }
            job->finished.store(true);
            job->done.notify();
            job.reset();
        }
    }

    // Jobs that ended after close(): never destroyed, since their wakeup
    // belongs to an executor that may be gone. Only at the process's end.
    static void keep_at_exit(std::shared_ptr<Job> job) {
        // Shared by every pool of the process.
        static auto* kept = new std::pair<std::mutex, std::vector<std::shared_ptr<Job>>>;
        std::lock_guard lock(kept->first);
        kept->second.push_back(std::move(job));
    }
};

PluginPool::PluginPool(std::size_t kept, std::size_t most) : shared_(std::make_shared<Shared>()) {
    shared_->kept = std::max<std::size_t>(kept, 1);
    shared_->most = std::max(shared_->kept, most);
    shared_->threads = shared_->kept;
    for (std::size_t i = 0; i < shared_->kept; ++i) {
        // Each thread holds the shared state, so it may outlive the pool.
        std::thread([shared = shared_] { shared->serve(); }).detach();
    }
}

PluginPool::~PluginPool() { close(); }

void PluginPool::close() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->queue.clear();
    }
    shared_->wake.notify_all();
}

std::size_t PluginPool::size() const { return shared_->kept; }

boost::asio::awaitable<bool> PluginPool::run(std::function<void()> job) {
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto shared = shared_;
    auto entry = std::make_shared<Job>(std::move(job), Wakeup(executor));
    bool new_thread = false;
    {
        std::lock_guard lock(shared->mutex);
        shared->queue.push_back(entry);
        new_thread = shared->reserve_thread();
    }
    if (new_thread) Shared::start_thread(shared);
    shared->wake.notify_one();
    // Ends at the job's end or at a cancellation, whichever comes first.
    while (!entry->finished.load()) {
        const bool woken = co_await entry->done.wait_for(std::chrono::hours(24));
        if (!woken) {
            if (entry->finished.load()) break;
            const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
            if (cancelled != boost::asio::cancellation_type::none) {
                entry->abandoned.store(true);
                co_return false;
            }
        }
    }
    co_return true;
}

}  // namespace quarlet
