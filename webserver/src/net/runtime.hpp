#pragma once

// The server's threads: one worker per core, each running an io_context of
// its own. A connection lives on one worker from accept to close, so its
// coroutine never needs a strand; work that spans workers posts to them.

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace quarlet {

class Runtime {
public:
    // Starts `workers` threads (at least one). Throws std::system_error when
    // a thread cannot be created.
    explicit Runtime(std::size_t workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::size_t size() const { return workers_.size(); }
    boost::asio::io_context& context(std::size_t index) { return workers_[index]->context; }
    // Worker contexts in turn, to spread connections.
    boost::asio::io_context& next_context();

    // Lets every worker run out of work and joins them.
    void stop();

private:
    struct Worker {
        boost::asio::io_context context{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace quarlet
