#pragma once

// start_server and stop_server: the page's way to the server processes; and
// take_startup_failures, how the page learns what the launch could not start.

#include <chrono>
#include <string_view>

#include "host.hpp"
#include "manager_state.hpp"

namespace tessel::manager {

// Commands: null after success, else the message.
CommandResult start_server(Host& host, ManagerState& state, std::string_view id);
CommandResult stop_server(Host& host, ManagerState& state, std::string_view id);

// How long take_startup_failures waits at most for the launch's auto-start.
inline constexpr std::chrono::milliseconds startup_failures_wait{60000};

// Waits until the launch's auto-start has ended (at most
// startup_failures_wait), then answers its failed starts, in file order, as
// objects {id, message, name} (the start's error text, the record's name),
// and forgets them: each is answered once. An empty array when all started.
CommandResult take_startup_failures(ManagerState& state);

}  // namespace tessel::manager
