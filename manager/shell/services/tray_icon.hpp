#pragma once

// The notification-area icon: a StatusNotifierItem on the session bus with
// its menu over com.canonical.dbusmenu, rendered from the plain TrayMenu.
// The icon is registered with the StatusNotifierWatcher when one is there
// and again whenever one appears; without a watcher or a session bus there
// is simply no icon, and no error.

#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "tray/menu_model.hpp"

namespace tessel::shell {

struct TrayIconSettings {
    std::string id = "tray";
    // Title and tooltip.
    std::string tooltip = "Tessel Manager";
    // Both run on the main thread. A click on an enabled item reports the
    // entry's id; the icon's Activate is a left click, SecondaryActivate a
    // middle click and ContextMenu a right click.
    std::function<void(const TrayIconEvent&)> on_icon_event;
    std::function<void(const std::string& menu_id)> on_menu_event;
};

class TrayIcon {
public:
    // On the main thread: the thread whose thread-default main context runs
    // the event loop; every D-Bus call of the icon is served there. The
    // connection to the bus is made without waiting. Fails only when the
    // embedded picture cannot be decoded.
    static Result<std::shared_ptr<TrayIcon>> create(TrayIconSettings settings, TrayMenu menu);

    // Any thread; never waits. The newest menu is shown once the main
    // context runs; after close() it is dropped.
    void set_menu(TrayMenu menu);

    // Main thread: removes the icon from the bus. Later menus are dropped.
    // Called at the latest by the destructor, which must also run on the
    // main thread.
    void close();

    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    struct Impl;

private:
    explicit TrayIcon(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tessel::shell
