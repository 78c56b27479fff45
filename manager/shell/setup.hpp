#pragma once

// The setup step: run once on the main thread when the event loop is
// ready, after window "main" has been created (hidden).

#include <filesystem>

#include "common/result.hpp"

namespace tessel::shell {

class Application;

// startHidden of settings.json as the setup step reads it: false when the
// file is missing, unreadable, not UTF-8, not one valid settings value, or
// followed by anything but white space. Writes and reports nothing.
bool read_start_hidden(const std::filesystem::path& settings_file);

// Reads the start-hidden flag, puts the tray icon in place, opens the
// splash window unless the program starts hidden, and starts the start-up
// thread. An error is fatal to the caller.
Status setup_app(Application& app);

// The start-up thread's body: removes what interrupted saves left in the
// data folder, then starts every server marked for auto-start, in file
// order, ignoring failures.
void run_startup_task(Application& app);

}  // namespace tessel::shell
