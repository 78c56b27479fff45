/*
 * Turns the server list on disk and the ids of the running children into a TrayMenu value: it
 * reads the records, takes one snapshot of the running ids, then makes one item per record in file
 * order. Nothing is kept between calls, so a server that starts, stops or is renamed shows in the
 * menu only after the next build.
 */
#include "tray/tray_menu.hpp"

#include <unordered_set>

#include "app_folders.hpp"
#include "data_files.hpp"
#include "server_process.hpp"

namespace tessel::shell {
TrayMenu build_tray_menu(manager::Host& host) {
    manager::ManagerState& state = host.state();
    std::vector<manager::ServerConfig> servers;
    // A file can be read and still not parse, so both are tested. In either case servers stays
    // empty and the menu is still built, with its server entries disabled.
    if (auto list = manager::read_server_list_file(manager::servers_file_path(host)); list && !list->parse_error) {
        servers = std::move(list->servers);
    }

    // Read under the lock, which is released before any menu object is
    // made. A child that has ended by itself shows the stopped dot.
    const std::unordered_set<std::string> running_ids = state.running_ids();
    std::vector<bool> running(servers.size(), false);
    for (std::size_t i = 0; i < servers.size(); ++i) running[i] = running_ids.contains(servers[i].id);

    const bool any = !servers.empty();
    std::vector<MenuEntry> items;
    items.reserve(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        // A server with the id "web" gets the menu id "toggle:web"; on_tray_menu_event recognises
        // the prefix and takes the server id from the rest.
        items.push_back(MenuEntry::item(std::string(toggle_menu_prefix) + servers[i].id, servers[i].name, true,
                                        running[i] ? MenuIcon::running : MenuIcon::stopped));
    }

    TrayMenu menu;
    menu.entries = {
        MenuEntry::item(std::string(show_menu_id), "Show Tessel Manager"),
        MenuEntry::separator(),
        MenuEntry::item(std::string(start_all_menu_id), "Start All Servers", any),
        MenuEntry::item(std::string(stop_all_menu_id), "Stop All Servers", any),
        MenuEntry::separator(),
        MenuEntry::submenu("Servers", any, std::move(items)),
        MenuEntry::separator(),
        MenuEntry::item(std::string(quit_menu_id), "Quit"),
    };
    return menu;
}

}  // namespace tessel::shell
