#pragma once

// A menu exported over com.canonical.dbusmenu at one object path: how the
// tray icon (tray_icon.hpp) shows its menu to the tray host. Main thread
// only: the thread whose main context serves the connection.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tray/menu_model.hpp"

namespace tessel::shell {

class DbusMenu {
public:
    // `clicked` gets the id of an enabled item that the host reports
    // clicked, after the host's call has been answered.
    explicit DbusMenu(std::function<void(const std::string& menu_id)> clicked);
    // Serves the menu no more.
    ~DbusMenu();
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

    // Replaces the shown menu; once served, announces the new layout.
    void show(TrayMenu menu);

    // Serves the menu at `path`; false when it cannot be registered.
    bool serve(GDBusConnection* connection, const char* path);
    // Serves it no more; a later serve() may serve it again.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The rendering of a menu text as a dbusmenu label: the label marks a
// mnemonic with "_", so every "_" of the text is doubled.
std::string dbusmenu_label(std::string_view text);

}  // namespace tessel::shell
