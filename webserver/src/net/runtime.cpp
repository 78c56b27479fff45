/*
 * Each worker thread runs its own io_context, kept from returning by a work guard until stop().
 * next_context() hands the contexts out in turn: with 4 workers, 0, 1, 2, 3, then 0 again. Log
 * lines batched on a worker's thread are posted back to its context.
 */
#include "net/runtime.hpp"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <exception>

#include "support/log.hpp"

namespace quarlet {
Runtime::Runtime(std::size_t workers) {
    if (workers == 0) workers = 1;
    for (std::size_t i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            Worker* w = workers_[i].get();
            w->thread = std::thread([w] {
                log::batch_lines_on_this_thread(
                    [w](std::function<void()> f) { boost::asio::post(w->context, std::move(f)); });
                for (;;) {
                    try {
                        w->context.run();
                        return;
                    } catch (const std::exception& e) {
                        // A fault that escaped a task ends that task only.
                        std::fprintf(stderr, "task failed: %s\n", e.what());
                    }
                }
            });
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a thread that is
        // still joinable would terminate the process.
        stop();
        throw;
    }
}

Runtime::~Runtime() { stop(); }

boost::asio::io_context& Runtime::next_context() {
    return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->context;
}

void Runtime::stop() {
    for (auto& w : workers_) {
        w->guard.reset();
        w->context.stop();
    }
    // Joined only after all contexts were told to stop, so the workers wind down together.
    // Handlers still queued are not run, and a repeated call finds nothing to join.
    for (auto& w : workers_) {
        if (w->thread.joinable()) w->thread.join();
    }
}

}  // namespace quarlet
