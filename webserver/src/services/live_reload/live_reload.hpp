#pragma once

// Live reload: every file saved in a watched route folder is sent, with its
// URL path and whole text, to every WebSocket client of "/ws".
//
// A folder watcher's thread hands each change to its watch task through a
// channel of one (channel.hpp); the task reads the file and broadcasts the
// message (watch_task.hpp); one task per WebSocket connection forwards the
// broadcasts to its client (socket.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/connection_registry.hpp"
#include "net/shutdown_signal.hpp"
#include "net/wakeup.hpp"
#include "services/live_reload/channel.hpp"

namespace quarlet {

// What start-up makes for live reload; the "/ws" route and every task hold a
// copy.
struct LiveReload {
    static constexpr std::size_t channel_capacity = 100;

    explicit LiveReload(ShutdownSignal& stop);

    LiveReloadSender sender;
    ShutdownSignal* shutdown;
    // The socket and watch tasks still running: at the stop the process gives
    // them a moment to end (the sockets to send their close frames).
    std::shared_ptr<ConnectionRegistry> tasks;
};

// The log target of live reload's own events.
inline constexpr std::string_view live_reload_target = "webserver::live_reload";

// The URL path of a changed file: the route prefix and the path below the
// watched folder as "{}/{}", then each "//" made "/" once, left to right.
std::string live_reload_url_path(std::string_view prefix, std::string_view relative);

// The message for one changed file, as compact JSON: {"content":..,"path":..}.
std::string live_reload_message(std::string_view content, std::string_view path);

// Wakes a task at the stop. `cancel` ends the wait when the task ends first;
// call it on the task's executor.
class StopNotice {
public:
    StopNotice(const boost::asio::any_io_executor& executor, ShutdownSignal& shutdown, Wakeup wake);
    void cancel();

private:
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
};

}  // namespace quarlet
