#pragma once

#include <functional>

#include "common/result.hpp"

namespace tessel::platform {

// Watches for the requests to stop that a console program gets: Ctrl+C, the
// console (terminal) going away, and the system's polite termination request.
// `on_stop` runs once, on a thread of the watcher's own, at the first of them;
// a later one gets the system's default handling, which ends the process.
//
// No thread needs to keep these signals blocked for it, so programs that the
// process starts (from a plugin, say) begin with none blocked, and with the
// default handling of each. A fork that has not started another program yet
// gets the default handling too, and the process hears nothing of it. Call it
// on the main thread before any other thread is started: a mask inherited
// from the parent that blocks them is lifted there, and the threads started
// later inherit that.
Status watch_stop_signals(std::function<void()> on_stop);

}  // namespace tessel::platform
