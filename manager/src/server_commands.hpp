#pragma once

// start_server and stop_server: the page's way to the server processes.

#include <string_view>

#include "host.hpp"
#include "manager_state.hpp"

namespace tessel::manager {

// Commands: null after success, else the message.
CommandResult start_server(Host& host, ManagerState& state, std::string_view id);
CommandResult stop_server(Host& host, ManagerState& state, std::string_view id);

}  // namespace tessel::manager
