#include "server_list_commands.hpp"

#include <algorithm>
#include <unordered_set>

#include "app_folders.hpp"
#include "platform/files.hpp"
#include "config_commands.hpp"
#include "data_files.hpp"
#include "server_files.hpp"
#include "server_process.hpp"

namespace tessel::manager {

std::string server_address(const ServerConfig& server) {
    static constexpr const char* no_address = "\xE2\x80\x94";  // U+2014, the em dash
    if (!check_record_paths(server)) return no_address;
    const std::filesystem::path file = config_file_path(server);
    if (!files::metadata_readable(file)) return no_address;
    // A FIFO or a device would hang the list, which the page reloads on
    // every status event.
    const auto text = files::read_regular_utf8_file(file);
    if (!text) return no_address;
    const auto port = read_configured_port(*text);
    if (!port || !*port) return no_address;
    return "localhost:" + std::to_string(**port);
}

void remove_server(std::vector<ServerConfig>& servers, std::string_view id) {
    std::erase_if(servers, [&](const ServerConfig& server) { return server.id == id; });
}

CommandResult get_servers(Host& host, ManagerState& state) {
    auto list = read_server_list_file(servers_file_path(host));
    if (!list) return std::move(list).error();
    if (list->parse_error) return Error(*list->parse_error);
    // Copied first, so that the configuration files are read without
    // holding the lock. A child that has ended by itself keeps its entry but
    // is not listed as running: the list shows what runs.
    const std::unordered_set<std::string> running = state.running_ids();
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& server : list->servers) {
        nlohmann::json entry = server_config_to_value(server);
        entry["running"] = running.contains(server.id);
        entry["address"] = server_address(server);
        entries.push_back(std::move(entry));
    }
    return CommandValue(std::move(entries));
}

CommandResult save_server(Host& host, const ServerConfig& config) {
    if (auto prepared = prepare_server_files(host, config); !prepared) return std::move(prepared).error();
    auto written = update_server_list(host, WhenListMissing::start_empty, [&](std::vector<ServerConfig>& servers) {
        const auto it = std::find_if(servers.begin(), servers.end(),
                                     [&](const ServerConfig& server) { return server.id == config.id; });
        if (it != servers.end()) {
            *it = config;
        } else {
            servers.push_back(config);
        }
    });
    if (!written) return std::move(written).error();
    host.refresh_tray_menu();
    return CommandValue(nullptr);
}

CommandResult delete_server(Host& host, std::string_view id) {
    auto written = update_server_list(host, WhenListMissing::leave_alone,
                                      [&](std::vector<ServerConfig>& servers) { remove_server(servers, id); });
    if (!written) return std::move(written).error();
    if (*written) host.refresh_tray_menu();
    return CommandValue(nullptr);
}

}  // namespace tessel::manager
