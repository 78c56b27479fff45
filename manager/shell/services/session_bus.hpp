#pragma once

// The session bus connection shared by the tray icon and the notifier.

#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>

namespace tessel::shell {

// Connects to the session bus without waiting. `ready` runs once in the
// caller's thread-default main context, with the connection (borrowed; ref
// it to keep it) or nullptr when there is no session bus or `cancellable`
// was cancelled. The connection does not end the process when the bus goes
// away: the program must live on to stop its servers.
void connect_session_bus(GCancellable* cancellable, std::function<void(GDBusConnection*)> ready);

// The text as valid UTF-8, which every D-Bus string must be.
std::string valid_utf8(std::string_view text);

}  // namespace tessel::shell
