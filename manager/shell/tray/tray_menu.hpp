#pragma once

// The application's tray menu (menu_model.hpp): built on any thread from
// servers.json and the process map. Toolkit-free.

#include <string_view>

#include "host.hpp"
#include "tray/menu_model.hpp"

namespace tessel::shell {

// The menu ids that the tray actions react to.
inline constexpr std::string_view show_menu_id = "show";
inline constexpr std::string_view start_all_menu_id = "start_all";
inline constexpr std::string_view stop_all_menu_id = "stop_all";
inline constexpr std::string_view quit_menu_id = "quit";
inline constexpr std::string_view toggle_menu_prefix = "toggle:";

// "Show Tessel Manager", "Start All Servers", "Stop All Servers", the
// submenu "Servers" with one item per record of servers.json (its dot green
// while the id has an entry in the process map, else red) and "Quit".
// A servers.json that is missing, unreadable or invalid counts as the empty
// list. The process-map lock is held only while the running ids are noted,
// so any thread may call this, except one that holds that lock.
// Throws FatalError when the data folder cannot be resolved.
TrayMenu build_tray_menu(manager::Host& host);

}  // namespace tessel::shell
