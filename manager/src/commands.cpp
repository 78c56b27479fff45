/*
 * Maps command names to the functions that carry them out. run_command by name looks the name up
 * in the constant table and hands the entry to the other run_command, which wraps the page's JSON
 * in an Arguments reader and calls the entry's body. The body reads its keys, returns the first
 * reading error, and otherwise calls the command's real function with typed values.
 */
#include "commands.hpp"

#include <array>

#include "app_folders.hpp"
#include "arguments.hpp"
#include "config_commands.hpp"
#include "log_commands.hpp"
#include "records.hpp"
#include "server_commands.hpp"
#include "server_list_commands.hpp"
#include "settings_commands.hpp"

namespace tessel::manager {

// Defined here and only declared in the header, so callers can hold a pointer to an entry but not
// look into it. It stays outside the unnamed namespace because it must be the type the header
// declares.
struct Command {
    std::string_view name;
    // Reads the page's keys, then runs the command's body.
    CommandResult (*body)(Host&, const Arguments&);
};

namespace {

// Reads the id, then runs a body that takes only it.
template <CommandResult (*body)(Host&, std::string_view)>
CommandResult with_id(Host& host, const Arguments& args) {
    auto id = args.text("id");
    if (!id) return std::move(id).error();
    return body(host, *id);
}

// As with_id, for bodies that also take the shared state. The body is a template argument, so each
// instance is a plain function whose address fits the table.
template <CommandResult (*body)(Host&, ManagerState&, std::string_view)>
CommandResult with_state_and_id(Host& host, const Arguments& args) {
    auto id = args.text("id");
    if (!id) return std::move(id).error();
    return body(host, host.state(), *id);
}

// The lambdas capture nothing, which lets them convert to the function pointer in Command. The
// casts at clear_logs and get_log_history pick the overload that takes a host and an id. A new
// command needs only an entry here, under a name not yet used, since the lookup stops at the first
// match.
constexpr auto commands = std::to_array<Command>({
    {"get_servers", [](Host& host, const Arguments&) { return get_servers(host, host.state()); }},
    {"get_app_settings", [](Host& host, const Arguments&) { return get_app_settings(host); }},
    {"save_app_settings",
     [](Host& host, const Arguments& args) -> CommandResult {
         auto settings = args.record("settings", &parse_app_settings_value);
         if (!settings) return std::move(settings).error();
         return save_app_settings(host, *settings);
     }},
    {"save_config_file",
     [](Host& host, const Arguments& args) -> CommandResult {
         auto id = args.text("id");
         if (!id) return std::move(id).error();
         auto content = args.text("content");
         if (!content) return std::move(content).error();
         return save_config_file(host, *id, *content);
     }},
    {"start_server", &with_state_and_id<&start_server>},
    {"stop_server", &with_state_and_id<&stop_server>},
    {"clear_logs", &with_id<static_cast<CommandResult (*)(Host&, std::string_view)>(&clear_logs)>},
    {"delete_server", &with_id<&delete_server>},
    {"save_server",
     [](Host& host, const Arguments& args) -> CommandResult {
         auto config = args.record("config", &parse_server_config_value);
         if (!config) return std::move(config).error();
         return save_server(host, *config);
     }},
    {"close_splash", [](Host& host, const Arguments&) { return close_splash(host); }},
    {"open_in_explorer", &with_id<&open_in_explorer>},
    {"read_config_file", &with_id<&read_config_file>},
    {"get_log_history", &with_id<static_cast<CommandResult (*)(Host&, std::string_view)>(&get_log_history)>},
    {"open_server_browser", &with_id<&open_server_browser>},
    {"take_startup_failures", [](Host& host, const Arguments&) { return take_startup_failures(host.state()); }},
});

}  // namespace

const Command* find_command(std::string_view name) {
    for (const auto& command : commands) {
        // The entry lives in a constant with static storage, so the pointer stays good for the
        // whole run.
        if (command.name == name) return &command;
    }
    return nullptr;
}

std::string command_not_found_error(std::string_view name) { return "Command " + std::string(name) + " not found"; }

CommandResult run_command(Host& host, const Command& command, const nlohmann::json& args) {
    try {
        // The reader only borrows the name and args; both outlive this call, but a body must not
        // keep the reader for later work.
        return command.body(host, Arguments(command.name, args));
    } catch (const FatalError& e) {
        return CommandResult(Error(e.what()));
    }
}

// nullopt is kept apart from an error result, so the caller can tell an unknown name from a
// command that ran and failed.
std::optional<CommandResult> run_command(Host& host, std::string_view name, const nlohmann::json& args) {
    const Command* command = find_command(name);
    if (command == nullptr) return std::nullopt;
    return run_command(host, *command, args);
}

}  // namespace tessel::manager
