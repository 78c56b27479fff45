#pragma once

// Starting and stopping the quarlet child of a server, and the commands
// start_server and stop_server.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/env_expand.hpp"
#include "common/result.hpp"
#include "platform/app_dirs.hpp"
#include "host.hpp"
#include "manager_state.hpp"
#include "records.hpp"
#include "start_settle.hpp"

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

// A start whose child runs, with its readers, and has yet to settle.
struct PendingStart {
    std::string id;
    std::shared_ptr<ServerChild> child;
    std::shared_ptr<StartSettle> settle;
    std::chrono::steady_clock::time_point deadline;  // the spawn plus the state's settle_bound
};

// The first half of a start: looks the record up in servers.json, makes its
// missing files, starts quarlet with both output streams captured by two
// reader threads and registers the child (so that a second start of the id
// meanwhile is refused). Errors: "No servers found", the read error's text,
// "Server not found", the error of making the files, "Server already
// running", "Failed to spawn: {}".
Result<PendingStart> begin_server_start(Host& host, ManagerState& state, std::string_view id);

// The second half: waits until the child has printed its serving line, has
// ended, or has lived until the deadline. A child that ended first has not
// started: its entry goes, and the error is "Server exited: {}" with its
// last line (see StartSettle::Seen), or "Server exited with code {}" when it
// printed nothing. Otherwise sends "server-status" "running" and refreshes
// the tray menu. Holds no lock while it waits.
Status finish_server_start(Host& host, ManagerState& state, PendingStart start);

// Both halves for one server. Two starts of one id at once start one child.
Status start_server_process(Host& host, ManagerState& state, std::string_view id);

// Whether a start's outcome leaves the server running: it started, or it
// was running already ("Server already running").
bool left_running(const Status& outcome);

// Starts several servers: each child is started in turn, then all settle
// together, so that the whole takes about as long as one start. The outcome
// of each id, in order; a condition that ends one start (FatalError) is its
// failure and the others go on.
std::vector<Status> start_server_processes(Host& host, ManagerState& state, const std::vector<std::string>& ids);

// Unregisters and kills the server's child with its process group (without
// waiting for their end), sends "server-status" "stopped" and refreshes the
// tray menu; also for a child that has ended by itself. The error is
// "Server not running" when no child is registered under the id.
Status stop_server_process(Host& host, ManagerState& state, std::string_view id);

// Starts every server whose auto_start is set, in file order, as
// start_server_processes does. A servers.json that is missing, unreadable or
// does not parse starts nothing. Each failed start (other than "Server
// already running") goes to the state's startup_report for the page, which
// is finished at the end, whatever happened.
void start_auto_servers(Host& host);

// The application's last act (see manager_state.hpp): kills every child,
// then waits at most `bound` for every output reader to end. True when they
// all ended, and only then may the host and the state be destroyed.
bool shutdown_server_processes(ManagerState& state, std::chrono::milliseconds bound);

}  // namespace tessel::manager
