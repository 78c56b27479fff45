#pragma once

// Events for the pages, pushed from any thread (one per output line of a
// server) and handed to the main thread in batches: a push never waits, and
// a burst of lines costs the main thread one delivery per batch, not one per
// line.
//
// A batch is handed over only once the pages have run the previous one, so a
// chatty server cannot pile scripts up in the web process faster than it runs
// them. Meanwhile the events wait here; of the events that carry a source
// (a server's output lines), only the newest `keep_per_source` of each
// source wait, since the page keeps no more lines per server than that.
// Events without a source are never dropped.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "main_thread.hpp"

namespace tessel::shell {

struct PageEvent {
    std::string name;
    nlohmann::json payload;
    // Empty: never dropped.
    std::string source;
};

class EventQueue {
public:
    // Held by whoever runs a batch until the pages have run it; the next
    // batch is handed over when the last copy is gone (or, should a page
    // never answer, after `stall_bound`).
    using Done = std::shared_ptr<void>;
    // Runs on the main thread with every event pushed since the last
    // delivery, in the order of the pushes.
    using Deliver = std::function<void(std::vector<PageEvent>&&, const Done&)>;

    static constexpr std::size_t default_keep_per_source = 5000;
    static constexpr unsigned stall_bound_ms = 5000;

    EventQueue(MainThread& main_thread, Deliver deliver, std::size_t keep_per_source = default_keep_per_source);
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Queues the event. After close(), or once the loop has ended, the event
    // is dropped.
    void push(std::string_view name, nlohmann::json payload, std::string source = {});
    void close();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tessel::shell
