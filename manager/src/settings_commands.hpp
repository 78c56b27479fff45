#pragma once

// The application settings commands and the end of the splash phase.

#include <chrono>

#include "host.hpp"
#include "records.hpp"

namespace tessel::manager {

// settings.json in its compact form (fields in their order); the defaults,
// written to a new file, when it is missing. The error is the read error's
// text or the JSON reader's message.
CommandResult get_app_settings(Host& host);

// Stores the two switches with lastModified set to the time of the save
// (whatever the front-end sent). Answers null; the error is the write's.
CommandResult save_app_settings(Host& host, const AppSettings& settings,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Closes the splash window and, unless the settings say to start hidden,
// shows and focuses the main window. Always answers null.
CommandResult close_splash(Host& host);

}  // namespace tessel::manager
