#pragma once

// The one door from the pages to the native side. A page's call is either
// one of the application's commands, run by the core's command table on the
// worker pool, or a plugin command "plugin:<namespace>|<command>", tested
// against the access table first and then run by the shell's plugin
// commands. Every call is answered exactly once (unless the application
// ends first).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "access_table.hpp"
#include "commands.hpp"
#include "host.hpp"

namespace tessel::shell {

class MainThread;
class WorkerPool;

// Who made a call and where its answer goes.
struct PageCall {
    std::uint64_t bridge = 0;  // the page bridge of the calling webview
    std::string window;        // label of the calling window
    std::string webview;       // label of the calling webview
    PageOrigin origin = PageOrigin::local;
    std::string url;  // the calling page
    // The page was loaded again after its web process died.
    bool reloaded_after_crash = false;
    // Settles the page's promise; main thread only. Does nothing once the
    // page has gone.
    std::function<void(const manager::CommandResult&)> respond;
};

// What a call comes to: its answer, or work for the worker pool whose result
// is the answer.
class CallOutcome {
public:
    using Work = std::function<manager::CommandResult()>;

    CallOutcome(manager::CommandResult answer) : state_(std::move(answer)) {}
    CallOutcome(manager::CommandValue value) : state_(manager::CommandResult(std::move(value))) {}
    CallOutcome(Error error) : state_(manager::CommandResult(std::move(error))) {}
    static CallOutcome on_pool(Work work) { return CallOutcome(std::move(work)); }

    // The answer now, or nullptr when it comes from the pool.
    manager::CommandResult* answer() { return std::get_if<manager::CommandResult>(&state_); }
    Work& work() { return std::get<Work>(state_); }

private:
    explicit CallOutcome(Work work) : state_(std::move(work)) {}

    std::variant<manager::CommandResult, Work> state_;
};

// The shell's plugin commands, for a call that the access table has allowed
// (main thread).
using PluginCommands = std::function<CallOutcome(const PageCall& call, std::string_view key, const nlohmann::json& args)>;

class Dispatcher {
public:
    Dispatcher(const AccessTable& access, manager::Host& host, WorkerPool& workers, MainThread& main_thread,
               PluginCommands plugins);

    // Main thread. Returns at once; the answer follows.
    void dispatch(PageCall call, std::string name, nlohmann::json args);

    // Main thread: answers the call with the outcome, at once or from the
    // worker pool.
    void settle(PageCall call, CallOutcome outcome);

    // Main thread: runs one of the application's commands for the shell
    // itself on the worker pool, with no page waiting; counted as a call.
    void run_unanswered(std::string name);

    // How many calls of one of the application's commands have finished
    // (any thread).
    std::uint64_t finished(std::string_view name) const;

private:
    CallOutcome place(const PageCall& call, const std::string& name, const nlohmann::json& args);
    manager::CommandResult run_counted(const manager::Command& command, const std::string& name,
                                       const nlohmann::json& args);
    // Any thread: settles the call's promise on the main thread.
    void answer(const PageCall& call, manager::CommandResult result);

    const AccessTable& access_;
    manager::Host& host_;
    WorkerPool& workers_;
    MainThread& main_thread_;
    PluginCommands plugins_;
    mutable std::mutex finished_mutex_;
    std::map<std::string, std::uint64_t, std::less<>> finished_;
};

}  // namespace tessel::shell
