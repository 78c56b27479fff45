#pragma once

// The tray menu as plain data, and what a click on the tray icon reports:
// built by the application (tray_menu.hpp), compared directly in tests, and
// rendered by the tray icon (services/tray_icon.hpp) on the main thread.
// Needs neither a toolkit nor the manager's core.

#include <string>
#include <vector>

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

// The mouse button of a click on the tray icon.
enum class TrayButton { left, middle, right };

struct TrayIconEvent {
    TrayButton button = TrayButton::left;
};

}  // namespace tessel::shell
