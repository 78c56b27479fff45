#pragma once

// Starting and stopping the quarlet child of a server, and the commands
// start_server and stop_server.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/env_expand.hpp"
#include "common/result.hpp"
#include "platform/app_dirs.hpp"
#include "host.hpp"
#include "manager_state.hpp"
#include "records.hpp"

namespace tessel::manager {

// The state with an empty process map; the shell makes the one instance.
ManagerState new_process_map();

// The web server's arguments for a record: "-r", the server folder of the
// expanded path (joined with config_path when that is not empty), and "-v"
// for a verbose server. So the web server serves the folder whose files
// prepare_server_files made and the commands read and edit.
std::vector<std::string> server_arguments(const ServerConfig& server, const env::Lookup& lookup = env::process_lookup,
                                          const std::optional<std::string>& home = platform::home_folder());

// The executable started for every server: "quarlet" in the resource
// folder's "bin".
std::filesystem::path web_server_executable(Host& host);

// Starts the server's child: looks the record up in servers.json, makes its
// missing files, starts quarlet with both output streams captured by two
// reader threads, registers the child, sends "server-status" "running" and
// refreshes the tray menu. Two starts of one id at once start one child.
// Errors: "No servers found", the read error's text, "Server not found", the
// error of making the files, "Server already running", "Failed to spawn: {}".
Status start_server_process(Host& host, ManagerState& state, std::string_view id);

// Unregisters and kills the server's child with its process group (without
// waiting for their end), sends "server-status" "stopped" and refreshes the
// tray menu; also for a child that has ended by itself. The error is
// "Server not running" when no child is registered under the id.
Status stop_server_process(Host& host, ManagerState& state, std::string_view id);

// Starts every server whose auto_start is set, in file order, one after the
// other; failures, and a servers.json that is missing, unreadable or does
// not parse, are dropped.
void start_auto_servers(Host& host);

// The application's last act (see manager_state.hpp): kills every child,
// then waits at most `bound` for every output reader to end. True when they
// all ended, and only then may the host and the state be destroyed.
bool shutdown_server_processes(ManagerState& state, std::chrono::milliseconds bound);

}  // namespace tessel::manager
