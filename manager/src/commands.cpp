#include "commands.hpp"

#include <array>

#include "app_folders.hpp"
#include "common/json_reader.hpp"
#include "config_commands.hpp"
#include "log_commands.hpp"
#include "records.hpp"
#include "server_commands.hpp"
#include "server_list_commands.hpp"
#include "settings_commands.hpp"

namespace tessel::manager {
namespace {

// The page's argument object of one call, read key by key.
class Arguments {
public:
    Arguments(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

    Result<std::string> text(std::string_view key) const {
        auto value = find(key);
        if (!value) return std::move(value).error();
        if (!(*value)->is_string()) return invalid(key, "invalid type: " + json::describe(**value) + ", expected a string");
        return (*value)->get<std::string>();
    }

    template <class T>
    Result<T> record(std::string_view key, Result<T> (*parse)(const nlohmann::json&)) const {
        auto value = find(key);
        if (!value) return std::move(value).error();
        auto parsed = parse(**value);
        if (!parsed) return invalid(key, parsed.error().message);
        return parsed;
    }

private:
    Result<const nlohmann::json*> find(std::string_view key) const {
        if (args_.is_object()) {
            if (const auto it = args_.find(key); it != args_.end()) {
                // A value the page sent that no text can hold (a lone UTF-16
                // surrogate) arrives discarded.
                if (it->is_discarded()) return invalid(key, std::string(json::lone_surrogate_error));
                return &*it;
            }
        }
        return invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key));
    }

    Error invalid(std::string_view key, const std::string& reason) const {
        return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason);
    }

    std::string_view command_;
    const nlohmann::json& args_;
};

using Body = CommandResult (*)(Host&, const Arguments&);

// Reads the id, then runs a body that takes only it.
template <CommandResult (*Command)(Host&, std::string_view)>
CommandResult with_id(Host& host, const Arguments& args) {
    auto id = args.text("id");
    if (!id) return std::move(id).error();
    return Command(host, *id);
}

template <CommandResult (*Command)(Host&, ManagerState&, std::string_view)>
CommandResult with_state_and_id(Host& host, const Arguments& args) {
    auto id = args.text("id");
    if (!id) return std::move(id).error();
    return Command(host, host.state(), *id);
}

struct Entry {
    std::string_view name;
    Body body;
};

const std::array<Entry, 14> commands = {{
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
}};

const std::array<std::string_view, 14> names = [] {
    std::array<std::string_view, 14> out;
    for (std::size_t i = 0; i < commands.size(); ++i) out[i] = commands[i].name;
    return out;
}();

const Entry* find_command(std::string_view name) {
    for (const auto& entry : commands) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace

std::span<const std::string_view> command_names() { return names; }

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

std::string command_not_found_error(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::optional<CommandResult> run_command(Host& host, std::string_view name, const nlohmann::json& args) {
    const Entry* entry = find_command(name);
    if (entry == nullptr) return std::nullopt;
    try {
        return entry->body(host, Arguments(entry->name, args));
    } catch (const FatalError& e) {
        return CommandResult(Error(e.what()));
    }
}

}  // namespace tessel::manager
