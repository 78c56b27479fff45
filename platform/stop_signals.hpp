#pragma once

#include <functional>

#include "common/result.hpp"

namespace tessel::platform {

// Watches for the requests to stop that a console program gets: Ctrl+C, the
// console (terminal) going away, and the system's polite termination request.
// `on_stop` runs once, on a thread of the watcher's own, at the first of them;
// a later one gets the system's default handling, which ends the process.
//
// Call it before any other thread is started, so that the signals reach only
// the watcher.
Status watch_stop_signals(std::function<void()> on_stop);

}  // namespace tessel::platform
