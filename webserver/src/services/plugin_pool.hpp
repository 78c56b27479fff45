#pragma once

// The threads plugin calls run on. A plugin's method may take its time or
// never return; on the network threads it would hold up every connection of
// its worker. Here it holds up one of the pool's threads, and the request
// that waits for it only waits. A call that finds every thread busy gets a
// new one, up to a bound, so slow calls hold up no other call until that
// many run at once; threads beyond those kept end when they have been idle
// for a while.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace quarlet {

class PluginPool {
public:
    // Keeps `kept` threads (at least 1) and runs at most `most` calls at once.
    PluginPool(std::size_t kept, std::size_t most);
    // Asks the threads to end and lets go of them without waiting: a call
    // that never returns must not hold up the end of the process.
    ~PluginPool();
    // The same, before the callers' executors end (the process is ending): a
    // call still running then ends without resuming its caller and touches
    // nothing of it, whose executor may be gone by then.
    void close();
    PluginPool(const PluginPool&) = delete;
    PluginPool& operator=(const PluginPool&) = delete;

    // Runs `job` on one of the pool's threads and resumes the caller on its
    // own executor once it has ended: true. A wait that is cancelled (the
    // request's stream was reset, its connection ended) gives up at once:
    // false. A job given up before it started never runs; one that runs
    // finishes on its own, and what it leaves is let go.
    boost::asio::awaitable<bool> run(std::function<void()> job);

    // The threads kept.
    std::size_t size() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace quarlet
