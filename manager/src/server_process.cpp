#include "server_process.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "app_folders.hpp"
#include "data_files.hpp"
#include "log_files.hpp"
#include "output_capture.hpp"
#include "server_files.hpp"

namespace tessel::manager {
namespace {

// Reader threads are never joined; the count lets the owner of the host and
// the state wait for them before destroying either (see manager_state.hpp).
// A fatal condition inside a reader ends that reader only.
Status start_reader_thread(ManagerState& state, std::function<void()> body) {
    state.readers.started();
    try {
        std::thread(
            [&state](std::function<void()> reader) {
                try {
                    reader();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "output reader ended: %s\n", e.what());
                }
                state.readers.finished();
            },
            std::move(body))
            .detach();
    } catch (const std::system_error& e) {
        state.readers.finished();
        return Error(std::string("a reader thread cannot be created: ") + e.what());
    }
    return success();
}

}  // namespace

ManagerState new_process_map() { return ManagerState{}; }

std::vector<std::string> server_arguments(const ServerConfig& server, const env::Lookup& lookup,
                                          const std::optional<std::string>& home) {
    // The folder as the manager decides it, never the path as written: the
    // web server would take a file it names for its configuration.
    const std::filesystem::path folder = server_folder(expand_path(server.path, lookup, home));
    // No file name is added for an empty config_path: the web server then
    // looks for webconfig.toml in the root itself.
    std::string root = server.config_path.empty() ? folder.string() : (folder / server.config_path).string();
    std::vector<std::string> args = {"-r", std::move(root)};
    if (server.verbose) args.emplace_back("-v");
    return args;
}

std::filesystem::path web_server_executable(Host& host) { return bin_dir(host) / "quarlet"; }

Result<PendingStart> begin_server_start(Host& host, ManagerState& state, std::string_view id) {
    auto lookup = look_up_server(host, id);
    if (!lookup) return std::move(lookup).error();
    if (!lookup->list_exists) return Error("No servers found");
    if (!lookup->server) return Error("Server not found");
    const ServerConfig& server = *lookup->server;
    if (auto prepared = prepare_server_files(host, server); !prepared) return std::move(prepared).error();
    auto spawned = state.start_child(id, web_server_executable(host), server_arguments(server));
    if (!spawned) return std::move(spawned).error();
    PendingStart start{std::string(id), spawned->process, std::make_shared<StartSettle>(),
                       std::chrono::steady_clock::now() + state.settle_bound};
    // Once per start: lines after midnight still go to the start day's file.
    const std::filesystem::path log_file = log_file_path(host, server);
    auto out_reader = start_reader_thread(
        state, [input = std::make_shared<ReaderInput>(
                    ReaderInput{host, log_file, std::string(id), std::move(spawned->out), start.settle}),
                child = spawned->process]() mutable { forward_stdout_lines(std::move(*input), std::move(child)); });
    auto err_reader =
        out_reader ? start_reader_thread(state, [input = std::make_shared<ReaderInput>(ReaderInput{
                                                     host, log_file, std::string(id), std::move(spawned->err),
                                                     start.settle})]() mutable {
            forward_stderr_lines(std::move(*input));
        })
                   : out_reader;
    if (!err_reader) {
        // Unsupervised output would block the child: it goes, and so does
        // its entry. A reader that did start ends with the pipe.
        (void)spawned->process->kill();
        state.forget(id, spawned->process);
        fatal(err_reader.error().message);
    }
    return start;
}

namespace {

std::string settle_failure(const std::string& last_line, const platform::ChildPoll& poll) {
    if (!last_line.empty()) return "Server exited: " + last_line;
    if (poll.exit_status) return "Server exited with code " + std::to_string(*poll.exit_status);
    return "Server exited";
}

}  // namespace

Status finish_server_start(Host& host, ManagerState& state, PendingStart start) {
    StartSettle::Seen seen = start.settle->wait_until(start.deadline);
    if (!seen.serving && !seen.ended) {
        // Alive at the bound: started, though it has not said so yet. A poll
        // that fails counts as running, as everywhere.
        if (start.child->poll().state == platform::ChildPoll::State::exited) {
            // Ended, but its readers have not: they end at most a moment
            // later (OutputPipe::writer_grace), with the line that tells why.
            seen = start.settle->wait_until(std::chrono::steady_clock::now() + platform::OutputPipe::writer_grace +
                                            state.settle_bound);
            if (!seen.serving) seen.ended = true;
        }
    }
    start.settle->decide();
    if (seen.ended && !seen.serving) {
        // Not started: the page and the tray must not count it as running.
        state.forget(start.id, start.child);
        return Error(settle_failure(seen.last_line, start.child->poll()));
    }
    if (auto sent = host.emit("server-status", server_status_payload(start.id, "running")); !sent) {
        fatal("the running status of a started server cannot be sent: " + sent.error().message);
    }
    host.refresh_tray_menu();
    return success();
}

Status start_server_process(Host& host, ManagerState& state, std::string_view id) {
    auto start = begin_server_start(host, state, id);
    if (!start) return std::move(start).error();
    return finish_server_start(host, state, std::move(*start));
}

bool left_running(const Status& outcome) { return outcome || outcome.error().message == already_running_error(); }

std::vector<Status> start_server_processes(Host& host, ManagerState& state, const std::vector<std::string>& ids) {
    std::vector<Status> outcomes(ids.size(), success());
    std::vector<std::optional<PendingStart>> pending(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        try {
            auto start = begin_server_start(host, state, ids[i]);
            if (start) {
                pending[i] = std::move(*start);
            } else {
                outcomes[i] = std::move(start).error();
            }
        } catch (const FatalError& e) {
            outcomes[i] = Error(e.what());
        }
    }
    // Their deadlines lie close together: the later ones have mostly
    // passed their wait by the time the first is settled.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!pending[i]) continue;
        try {
            outcomes[i] = finish_server_start(host, state, std::move(*pending[i]));
        } catch (const FatalError& e) {
            outcomes[i] = Error(e.what());
        }
    }
    return outcomes;
}

Status stop_server_process(Host& host, ManagerState& state, std::string_view id) {
    const std::shared_ptr<ServerChild> child = state.take(id);
    if (!child) return Error("Server not running");
    // Not waited for: the standard-output reader reaps the child and
    // announces "stopped" once more when the pipe closes.
    (void)child->kill();
    (void)host.emit("server-status", server_status_payload(id, "stopped"));
    host.refresh_tray_menu();
    return success();
}

void start_auto_servers(Host& host) {
    try {
        ManagerState& state = host.state();
        // The page waits for this, whatever happens below.
        struct Finish {
            StartupReport& report;
            ~Finish() { report.finish(); }
        } finish{state.startup_report};
        auto list = read_server_list_file(servers_file_path(host));
        if (!list || !list->exists || list->parse_error) return;
        // Each id once: the start looks the id up again, so with two records
        // of one id the first is the one that runs, and under its name.
        std::vector<std::string> ids;
        std::vector<std::string> names;
        for (const auto& server : list->servers) {
            if (!server.auto_start || std::find(ids.begin(), ids.end(), server.id) != ids.end()) continue;
            const auto first = std::find_if(list->servers.begin(), list->servers.end(),
                                            [&](const ServerConfig& s) { return s.id == server.id; });
            ids.push_back(server.id);
            names.push_back(first->name);
        }
        const std::vector<Status> outcomes = start_server_processes(host, state, ids);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // A server the user started meanwhile runs: that is no failure.
            if (left_running(outcomes[i])) continue;
            state.startup_report.add({ids[i], names[i], outcomes[i].error().message});
        }
    } catch (const FatalError&) {
    }
}

bool shutdown_server_processes(ManagerState& state, std::chrono::milliseconds bound) {
    state.kill_all();
    return state.readers.wait_until_none(bound);
}

}  // namespace tessel::manager
