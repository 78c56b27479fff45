#include "tray/tray_actions.hpp"

#include <cstdio>
#include <exception>
#include <optional>

#include "app_folders.hpp"
#include "data_files.hpp"
#include "server_process.hpp"
#include "tray/tray_menu.hpp"

namespace tessel::shell {
namespace {

// A task is never awaited: its failure ends it with a line on standard error.
void start_task(TrayShell& shell, const char* name, std::function<void(TrayShell&)> body) {
    shell.run_task([&shell, name, body = std::move(body)] {
        try {
            body(shell);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s ended: %s\n", name, e.what());
        }
    });
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) text.push_back('\n');
        text += line;
    }
    return text;
}

}  // namespace

void bring_main_forward(manager::Host& host) {
    if (auto main = host.window("main")) {
        (void)main->show();
        (void)main->set_focus();
    }
}

std::string toggled_server_id(std::string_view menu_id) {
    std::string id;
    id.reserve(menu_id.size());
    for (std::size_t at = 0; at < menu_id.size();) {
        if (menu_id.substr(at).starts_with(toggle_menu_prefix)) {
            at += toggle_menu_prefix.size();
        } else {
            id.push_back(menu_id[at++]);
        }
    }
    return id;
}

void on_tray_menu_event(TrayShell& shell, std::string_view menu_id) {
    if (menu_id == start_all_menu_id) {
        start_task(shell, "tray_start_all", tray_start_all);
    } else if (menu_id == stop_all_menu_id) {
        start_task(shell, "tray_stop_all", tray_stop_all);
    } else if (menu_id == quit_menu_id) {
        (void)shell.request_exit(0);
    } else if (menu_id == show_menu_id) {
        bring_main_forward(shell.host());
    } else if (menu_id.starts_with(toggle_menu_prefix)) {
        start_task(shell, "tray_toggle_server",
                   [id = toggled_server_id(menu_id)](TrayShell& s) { tray_toggle_server(s, id); });
    }
}

void on_tray_icon_event(TrayShell& shell, const TrayIconEvent& event) {
    if (event.button == TrayButton::left) bring_main_forward(shell.host());
}

void on_second_instance(manager::Host& host, const std::vector<std::string>&, const std::string&) {
    auto main = host.window("main");
    if (!main) manager::fatal("no main window");
    if (!main->show()) return;
    auto again = host.window("main");
    if (!again) manager::fatal("no main window");
    (void)again->set_focus();
}

void tray_start_all(TrayShell& shell) {
    manager::Host& host = shell.host();
    manager::ManagerState& state = host.state();
    auto list = manager::read_server_list_file(manager::servers_file_path(host));
    if (!list || !list->exists || list->parse_error) return;
    // Every record, whatever its auto_start; started together, so that the
    // notification comes after one settle, not one per server.
    std::vector<std::string> ids;
    for (const auto& server : list->servers) ids.push_back(server.id);
    const std::vector<Status> outcomes = manager::start_server_processes(host, state, ids);
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // A server that runs already counts as started.
        if (manager::left_running(outcomes[i])) continue;
        failures.push_back(failed_start_text(list->servers[i].name, outcomes[i].error().message));
    }
    host.refresh_tray_menu();
    shell.notify(notification_title, failures.empty() ? std::string("All Servers Started") : join_lines(failures));
}

void tray_stop_all(TrayShell& shell) {
    manager::Host& host = shell.host();
    manager::ManagerState& state = host.state();
    // Children of deleted records are stopped too.
    for (const auto& id : state.registered_ids()) (void)manager::stop_server_process(host, state, id);
    host.refresh_tray_menu();
    shell.notify(notification_title, "All Servers Stopped");
}

void tray_toggle_server(TrayShell& shell, const std::string& id) {
    manager::Host& host = shell.host();
    manager::ManagerState& state = host.state();
    // A server whose child has ended by itself is started: its stale entry
    // is replaced by the start.
    const bool running = state.is_running(id);
    // A stop is announced as attempted (the rebuilt menu shows the outcome);
    // a start only once the server runs, else with the reason it does not.
    std::optional<std::string> start_failure;
    if (running) {
        (void)manager::stop_server_process(host, state, id);
    } else if (auto started = manager::start_server_process(host, state, id); !manager::left_running(started)) {
        start_failure = started.error().message;
    }
    std::string name = "Server";
    if (auto lookup = manager::look_up_server(host, id); lookup && lookup->server) name = lookup->server->name;
    host.refresh_tray_menu();
    if (start_failure) {
        shell.notify(notification_title, failed_start_text(name, *start_failure));
    } else {
        shell.notify(notification_title, name + (running ? " Stopped" : " Started"));
    }
}

std::string failed_start_text(std::string_view name, std::string_view message) {
    return std::string(name) + " Failed to Start: " + std::string(message);
}

}  // namespace tessel::shell
