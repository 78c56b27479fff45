#pragma once

// The tray menu as plain data: built on any thread from servers.json and the
// process map, compared directly in tests, and rendered by the tray icon on
// the main thread. Toolkit-free.

#include <string>
#include <string_view>
#include <vector>

#include "host.hpp"

namespace tessel::shell {

enum class MenuEntryKind { item, separator, submenu };

// The status dot in front of a server's item.
enum class MenuIcon { none, running, stopped };

struct MenuEntry {
    MenuEntryKind kind = MenuEntryKind::item;
    std::string id;    // what a click reports; empty for separators and submenus
    std::string text;  // shown as it is (no mnemonics)
    bool enabled = true;
    MenuIcon icon = MenuIcon::none;
    std::vector<MenuEntry> children;  // a submenu's entries

    static MenuEntry item(std::string id, std::string text, bool enabled = true, MenuIcon icon = MenuIcon::none) {
        MenuEntry entry;
        entry.id = std::move(id);
        entry.text = std::move(text);
        entry.enabled = enabled;
        entry.icon = icon;
        return entry;
    }
    static MenuEntry separator() {
        MenuEntry entry;
        entry.kind = MenuEntryKind::separator;
        return entry;
    }
    static MenuEntry submenu(std::string text, bool enabled, std::vector<MenuEntry> children) {
        MenuEntry entry;
        entry.kind = MenuEntryKind::submenu;
        entry.text = std::move(text);
        entry.enabled = enabled;
        entry.children = std::move(children);
        return entry;
    }

    bool operator==(const MenuEntry&) const = default;
};

struct TrayMenu {
    std::vector<MenuEntry> entries;

    bool operator==(const TrayMenu&) const = default;
};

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
