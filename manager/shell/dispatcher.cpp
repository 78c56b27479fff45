#include "dispatcher.hpp"

#include <cstdio>
#include <exception>

#include "application.hpp"
#include "commands.hpp"
#include "page_bridge.hpp"
#include "plugin_commands.hpp"

namespace tessel::shell {

void Dispatcher::dispatch(PageCall call, std::string name, nlohmann::json args) {
    CallOutcome outcome = place(call, name, args);
    settle(std::move(call), std::move(outcome));
}

void Dispatcher::settle(PageCall call, CallOutcome outcome) {
    if (manager::CommandResult* now = outcome.answer()) {
        answer(call, std::move(*now));
    } else {
        answer_from_pool(std::move(call), std::move(outcome.work()));
    }
}

CallOutcome Dispatcher::place(const PageCall& call, const std::string& name, const nlohmann::json& args) {
    if (name.starts_with(plugin_prefix)) {
        const Caller caller{call.window, call.webview, call.origin, call.url};
        if (auto granted = check_access(*app_.config().access, name, caller); !granted) return std::move(granted).error();
        return run_plugin_command(app_, call, name, args);
    }
    const manager::Command* command = manager::find_command(name);
    if (command == nullptr) return Error(manager::command_not_found_error(name));
    if (name == "close_splash" && finished(name) > 0) {
        // A page loaded again after its web process died asks again, as at
        // every start of the page; the start-up is over, so the windows stay
        // as the user has them.
        if (PageBridge* page = app_.windows().bridge(call.bridge); page != nullptr && page->reloaded_after_crash()) {
            return manager::CommandValue(nullptr);
        }
    }
    // Every call gets its own task; nothing orders two of them.
    return CallOutcome::on_pool([this, command, name, args]() { return run_counted(*command, name, args); });
}

manager::CommandResult Dispatcher::run_counted(const manager::Command& command, const std::string& name,
                                               const nlohmann::json& args) {
    auto result = manager::run_command(app_.host(), command, args);
    std::lock_guard lock(finished_mutex_);
    ++finished_[name];
    return result;
}

void Dispatcher::run_unanswered(std::string name) {
    const manager::Command* command = manager::find_command(name);
    if (command == nullptr) return;
    (void)app_.workers().submit([this, command, name = std::move(name)]() {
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

void Dispatcher::answer_from_pool(PageCall call, std::function<manager::CommandResult()> work) {
    // Dropped tasks (the application is ending) leave their page unanswered;
    // the page goes with the application.
    (void)app_.workers().submit([this, call = std::move(call), work = std::move(work)]() {
        manager::CommandResult result = Error("");
        try {
            result = work();
        } catch (const std::exception& e) {
            result = Error(e.what());
        }
        answer(call, std::move(result));
    });
}

void Dispatcher::answer(const PageCall& call, manager::CommandResult result) {
    auto settle = [this, bridge = call.bridge, id = call.call, result = std::move(result)]() {
        if (PageBridge* page = app_.windows().bridge(bridge)) page->settle(id, result);
    };
    if (app_.main_thread().on_main_thread()) {
        settle();
    } else {
        (void)app_.main_thread().post(std::move(settle));
    }
}

}  // namespace tessel::shell
