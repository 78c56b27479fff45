/*
 * Takes a page's call from its arrival to its reply in two steps: place decides what the call
 * comes to, and settle delivers that, at once or through a pool task. Both ways end in answer,
 * which brings the reply to the main thread. Application commands run through run_counted, whether
 * a page or the shell asked for them, so their completions share one mutex-guarded count, which
 * place reads when a crashed page starts again.
 */
#include "dispatcher.hpp"

#include <cstdio>
#include <exception>

#include "main_thread.hpp"
#include "worker_pool.hpp"

namespace tessel::shell {
namespace {

constexpr std::string_view plugin_prefix = "plugin:";

}  // namespace

Dispatcher::Dispatcher(const AccessTable& access, manager::Host& host, WorkerPool& workers, MainThread& main_thread,
                       PluginCommands plugins)
    : access_(access), host_(host), workers_(workers), main_thread_(main_thread), plugins_(std::move(plugins)) {}

void Dispatcher::dispatch(PageCall call, std::string name, nlohmann::json args) {
    // place only reads its arguments and copies what a pool task needs, so it has to run before
    // settle takes the call by move.
    CallOutcome outcome = place(call, name, args);
    settle(std::move(call), std::move(outcome));
}

void Dispatcher::settle(PageCall call, CallOutcome outcome) {
    if (manager::CommandResult* now = outcome.answer()) {
        answer(call, std::move(*now));
        return;
    }
    // Dropped tasks (the application is ending) leave their page unanswered;
    // the page goes with the application.
    (void)workers_.submit([this, call = std::move(call), work = std::move(outcome.work())]() {
        manager::CommandResult result = Error("");
        try {
            result = work();
        } catch (const std::exception& e) {
            // An exception becomes an error answer, so the page of a command that throws is still
            // answered.
            result = Error(e.what());
        }
        answer(call, std::move(result));
    });
}

CallOutcome Dispatcher::place(const PageCall& call, const std::string& name, const nlohmann::json& args) {
    if (name.starts_with(plugin_prefix)) {
        const Caller caller{call.window, call.webview, call.origin, call.url};
        // The whole name, prefix included, is the key for the access test and for the plugin
        // commands. A refusal is an immediate answer and the plugin is not reached.
        if (auto granted = check_access(access_, name, caller); !granted) return std::move(granted).error();
        return plugins_(call, name, args);
    }
    const manager::Command* command = manager::find_command(name);
    if (command == nullptr) return Error(manager::command_not_found_error(name));
    // With a count of 0 the command still runs, even after a crash; from 1 on the page gets null
    // and nothing runs.
    if (name == "close_splash" && call.reloaded_after_crash && finished(name) > 0) {
        // A page loaded again after its web process died asks again, as at
        // every start of the page; the start-up is over, so the windows stay
        // as the user has them.
        return manager::CommandValue(nullptr);
    }
    // Every call gets its own task; nothing orders two of them.
    return CallOutcome::on_pool([this, command, name, args]() { return run_counted(*command, name, args); });
}

manager::CommandResult Dispatcher::run_counted(const manager::Command& command, const std::string& name,
                                               const nlohmann::json& args) {
    auto result = manager::run_command(host_, command, args);
    std::lock_guard lock(finished_mutex_);
    // Reached only when the command returns: an error result counts as finished, an exception does
    // not. The lock is taken after the run, so a slow command does not hold up finished().
    ++finished_[name];
    return result;
}

void Dispatcher::run_unanswered(std::string name) {
    const manager::Command* command = manager::find_command(name);
    if (command == nullptr) return;
    (void)workers_.submit([this, command, name = std::move(name)]() {
        try {
            (void)run_counted(*command, name, nlohmann::json::object());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tessel-manager: %s ended: %s\n", name.c_str(), e.what());
        }
    });
}

std::uint64_t Dispatcher::finished(std::string_view name) const {
    std::lock_guard lock(finished_mutex_);
    const auto it = finished_.find(name);
    return it == finished_.end() ? 0 : it->second;
}

void Dispatcher::answer(const PageCall& call, manager::CommandResult result) {
    if (!call.respond) return;
    // On the main thread the page is answered before this returns. From a pool thread the posted
    // work holds its own copy of respond, since the call ends with its task.
    if (main_thread_.on_main_thread()) {
        call.respond(result);
    } else {
        (void)main_thread_.post([respond = call.respond, result = std::move(result)]() { respond(result); });
    }
}

}  // namespace tessel::shell
