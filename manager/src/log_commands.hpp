#pragma once

// The log view's commands: the day's history of a server and its clearing.

#include <string_view>

#include "host.hpp"

namespace tessel::manager {

// get_log_history: the last 200 lines of today's log of the server
// as log entries; no servers.json or no log file of today is an empty
// history. clear_logs: empties today's log file of the server (a running
// server's later lines go on into it); no file is no error; answers null.
// Both answer "Server not found" for an unknown id (a servers.json that does
// not parse counts as empty), and clear_logs "No servers found" without a
// servers.json.
CommandResult get_log_history(Host& host, std::string_view id);
CommandResult get_log_history(Host& host, std::string_view id, std::string_view date);
CommandResult clear_logs(Host& host, std::string_view id);
CommandResult clear_logs(Host& host, std::string_view id, std::string_view date);

}  // namespace tessel::manager
