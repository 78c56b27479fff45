#pragma once

// Events for the pages, pushed from any thread (one per output line of a
// server) and handed to the main thread in batches: a push never waits, and
// a burst of lines costs the main thread one delivery per loop iteration,
// not one per line.

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "main_thread.hpp"

namespace tessel::shell {

struct PageEvent {
    std::string name;
    nlohmann::json payload;
};

class EventQueue {
public:
    // `deliver` runs on the main thread with every event pushed since the
    // last delivery, in the order of the pushes.
    using Deliver = std::function<void(std::vector<PageEvent>&&)>;

    EventQueue(MainThread& main_thread, Deliver deliver);

    // Queues the event. After close(), or once the loop has ended, the event
    // is dropped.
    void push(std::string_view name, nlohmann::json payload);
    void close();

private:
    void flush();

    MainThread& main_thread_;
    Deliver deliver_;
    std::mutex mutex_;
    std::vector<PageEvent> pending_;
    bool flush_posted_ = false;
    bool closed_ = false;
};

}  // namespace tessel::shell
