#pragma once

// The setup step: run once on the main thread when the event loop is
// ready, after window "main" has been created (hidden).

#include <filesystem>
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "host.hpp"

namespace tessel::shell {

class TrayIcon;
class TrayShell;
class WindowSet;

// What the setup step reaches of the application; each outlives the
// threads and handlers that the step starts.
struct SetupHandles {
    TrayShell& shell;  // what the tray icon's handlers act on, and its host
    WindowSet& windows;
    manager::ThreadCount& detached_threads;  // counts the start-up thread
    // The tray icon "tray" in place: the host's menu refreshes go to it
    // from then on.
    std::function<void(std::shared_ptr<TrayIcon>)> set_tray_icon;
};

// startHidden of settings.json as the setup step reads it: false when the
// file is missing, unreadable, not UTF-8, not one valid settings value, or
// followed by anything but white space. Writes and reports nothing.
bool read_start_hidden(const std::filesystem::path& settings_file);

// Reads the start-hidden flag, puts the tray icon in place, opens the
// splash window unless the program starts hidden, and starts the start-up
// thread. An error is fatal to the caller.
Status setup_app(const SetupHandles& app);

// The start-up thread's body: removes what interrupted saves left in the
// data folder, then starts every server marked for auto-start, in file
// order, ignoring failures.
void run_startup_task(manager::Host& host);

}  // namespace tessel::shell
