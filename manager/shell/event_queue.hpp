#pragma once

// Events for the pages, pushed from any thread and handed to the main thread
// in batches: a push never waits, and a burst of output lines costs the main
// thread one delivery per frame interval, not one per line.
//
// A server's output lines are kept as they come, a run of line texts per
// server and stream, without an event object per line. A batch is handed
// over only once the pages have run the previous one, and at most once per
// `frame_interval`, so a chatty server cannot pile scripts up in the web
// process faster than it runs them. Meanwhile the lines wait here; of each
// server only the newest `keep_per_server` wait, since the page keeps no
// more lines per server than that. Other events (a server's status) are
// never dropped and keep their place among the lines: every line pushed
// before such an event is delivered before it, every line pushed after it
// after it.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "main_thread.hpp"

namespace tessel::shell {

// Output lines of one server's stream, oldest first.
struct OutputRun {
    std::string id;
    std::string stream;
    std::deque<std::string> lines;
};

// One item of a batch: an event with its payload, or (`runs` not empty)
// "server-output" lines, each line an event {id, line, stream} of its own to
// the page. The runs of one item hold the lines pushed between two other
// events; a server's lines keep the order of their pushes (both streams
// together), and those of different servers are not ordered among each other.
struct PageEvent {
    std::string name;
    nlohmann::json payload;
    std::vector<OutputRun> runs;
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

    static constexpr std::size_t default_keep_per_server = 5000;
    static constexpr unsigned stall_bound_ms = 5000;
    // About two frames of the display: a batch as often as a page can show
    // one, and a line that comes alone goes at once.
    static constexpr std::chrono::milliseconds frame_interval{30};

    EventQueue(MainThread& main_thread, Deliver deliver, std::size_t keep_per_server = default_keep_per_server);
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Queues an event, never dropped. After close(), or once the loop has
    // ended, it is dropped.
    void push(std::string_view name, nlohmann::json payload);
    // Queues output lines of a server's stream, in order; of each server only
    // the newest `keep_per_server` lines wait.
    void push_lines(std::string_view id, std::string_view stream, std::vector<std::string> lines);
    void close();
    // Main thread: no batch is handed over for `wait` from now (a batch
    // already handed over runs). Used while the user clicks: the web process
    // runs a page's input events in turn with its scripts, and WebKit sends
    // a click's press, release and the page's answer to it one after the
    // other, so every batch between them delays the answer by as long as the
    // page takes to run it. What comes meanwhile waits, in order, and goes
    // with the next batch.
    void defer(std::chrono::milliseconds wait);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tessel::shell
