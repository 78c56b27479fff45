/*
 * Builds the URL path and JSON text of a live-reload broadcast, and ties the server's stop to a
 * task's wakeup. A StopNotice spawns a small coroutine that waits for the stop and then notifies;
 * emitting its cancellation signal ends that wait early.
 */
#include "services/live_reload/live_reload.hpp"

#include "common/json_writer.hpp"
#include "net/tasks.hpp"

namespace quarlet {
namespace {

// The shutdown signal is held as a bare pointer, so it must outlive this coroutine.
boost::asio::awaitable<void> notify_at_stop(ShutdownSignal* shutdown, Wakeup wake) {
    co_await shutdown->wait();
    wake.notify();
}

}  // namespace

LiveReload::LiveReload(ShutdownSignal& stop)
    : sender(channel_capacity), shutdown(&stop), tasks(ConnectionRegistry::create()) {}

std::string live_reload_url_path(std::string_view prefix, std::string_view relative) {
    std::string joined;
    joined.reserve(prefix.size() + 1 + relative.size());
    joined.append(prefix).append("/").append(relative);
    std::string path;
    path.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        // Both slashes are consumed together, so the one written is not paired again: "/" and
        // "a.txt" join to "//a.txt" and give "/a.txt", while "a///b" gives "a//b".
        if (joined.compare(i, 2, "//") == 0) {
            path.push_back('/');
            i += 2;
        } else {
            path.push_back(joined[i++]);
        }
    }
    return path;
}

std::string live_reload_message(std::string_view content, std::string_view path) {
    return "{\"content\":" + tessel::json::quote(content) + ",\"path\":" + tessel::json::quote(path) + "}";
}

StopNotice::StopNotice(const boost::asio::any_io_executor& executor, ShutdownSignal& shutdown, Wakeup wake)
    : signal_(std::make_shared<boost::asio::cancellation_signal>()) {
    // The task keeps the signal alive as long as the wait may still use it.
    spawn_task(executor, notify_at_stop(&shutdown, std::move(wake)), "live-reload stop notice", signal_->slot(),
               signal_);
}

void StopNotice::cancel() { signal_->emit(boost::asio::cancellation_type::terminal); }

}  // namespace quarlet
