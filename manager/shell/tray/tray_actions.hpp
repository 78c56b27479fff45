#pragma once

// What happens when the user clicks the tray icon or chooses an entry of its
// menu, and what a second start of the program does to the running copy.
// Toolkit-free: the application implements TrayShell.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host.hpp"
#include "tray/menu_model.hpp"

namespace tessel::shell {

// What the tray actions need of the application. It outlives every task
// it runs (the tasks hold a reference to it).
class TrayShell {
public:
    virtual ~TrayShell() = default;

    virtual manager::Host& host() = 0;

    // Runs the task on the worker pool and returns at once. The task catches
    // its own failures.
    virtual void run_task(std::function<void()> task) = 0;

    // Asks the event loop to end; the program then exits with this code
    // (see the exit order in manager_state.hpp). False when the loop has
    // ended already: an exit is then under way.
    virtual bool request_exit(int code) = 0;

    // A desktop notification; any thread, never waits, failures ignored.
    virtual void notify(std::string_view title, std::string_view body) = 0;
};

inline constexpr std::string_view notification_title = "Tessel Manager";

// Shows window "main" and then gives it the focus; failures of either are
// ignored, and the focus is asked for also when showing failed. Nothing
// happens when there is no window "main".
void bring_main_forward(manager::Host& host);

// Main thread. "show" brings window "main" forward, "quit" asks for exit
// code 0, "start_all", "stop_all" and "toggle:{id}" start their task and
// return; any other id does nothing.
void on_tray_menu_event(TrayShell& shell, std::string_view menu_id);

// Main thread. A left click brings window "main" forward; other buttons do
// nothing (the right button opens the menu in the tray host).
void on_tray_icon_event(TrayShell& shell, const TrayIconEvent& event);

// Main thread: a second start of the program handed over its arguments and
// working folder (both unused). Shows window "main" and focuses it only
// when showing worked. Throws FatalError "no main window" when there is none.
void on_second_instance(manager::Host& host, const std::vector<std::string>& args, const std::string& cwd);

// The tray tasks; each runs to its end on the calling (worker) thread and
// throws FatalError only for conditions a correct application never meets.
// on_tray_menu_event runs them through TrayShell::run_task.
void tray_start_all(TrayShell& shell);
void tray_stop_all(TrayShell& shell);
void tray_toggle_server(TrayShell& shell, const std::string& id);

// How a tray notification names a server that did not start: "{name}
// Failed to Start: {message}", the message being the start's error text.
// "Start All Servers" shows one such line per server that did not start
// (servers that ran already count as started), or "All Servers Started";
// a toggle that starts shows "{name} Started" only when the server runs.
std::string failed_start_text(std::string_view name, std::string_view message);

// The server id of a "toggle:" menu id: every occurrence of "toggle:"
// removed, not only the leading one.
std::string toggled_server_id(std::string_view menu_id);

}  // namespace tessel::shell
