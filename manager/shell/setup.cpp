#include "setup.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "app_folders.hpp"
#include "platform/files.hpp"
#include "data_files.hpp"
#include "records.hpp"
#include "server_process.hpp"
#include "services/tray_icon.hpp"
#include "shell_fatal.hpp"
#include "tray/tray_actions.hpp"
#include "tray/tray_menu.hpp"
#include "windows.hpp"

namespace tessel::shell {
namespace {

// The tray icon "tray" with its first menu: a left click (Activate) brings
// "main" forward, the right button opens the menu in the tray host, and a
// chosen entry runs its action. From now on the host's menu refreshes go to
// it. Without a tray host the icon simply shows nowhere.
Status install_tray_icon(const SetupHandles& app) {
    TrayIconSettings settings;
    settings.id = "tray";
    settings.tooltip = "Tessel Manager";
    settings.on_icon_event = [&shell = app.shell](const TrayIconEvent& event) { on_tray_icon_event(shell, event); };
    settings.on_menu_event = [&shell = app.shell](const std::string& menu_id) { on_tray_menu_event(shell, menu_id); };
    auto icon = TrayIcon::create(std::move(settings), build_tray_menu(app.shell.host()));
    if (!icon) return std::move(icon).error();
    app.set_tray_icon(std::move(*icon));
    return success();
}

}  // namespace

bool read_start_hidden(const std::filesystem::path& settings_file) {
    if (!files::metadata_readable(settings_file)) return false;
    auto text = files::read_regular_utf8_file(settings_file);
    if (!text) return false;
    auto settings = manager::parse_app_settings(*text);
    return settings && settings->start_hidden;
}

Status setup_app(const SetupHandles& app) {
    const bool start_hidden = read_start_hidden(manager::settings_file_path(app.shell.host()));

    if (auto tray = install_tray_icon(app); !tray) return tray;

    if (!start_hidden) {
        // Shown (and focused) by its creation; it stays until close_splash.
        auto splash = app.windows.create(splash_window_definition());
        if (!splash) return std::move(splash).error();
    }

    app.detached_threads.started();
    try {
        std::thread([&host = app.shell.host(), &threads = app.detached_threads] {
            run_startup_task(host);
            threads.finished();
        }).detach();
    } catch (const std::system_error& e) {
        app.detached_threads.finished();
        shell_fatal(std::string("the start-up thread cannot be started: ") + e.what());
    }
    return success();
}

void run_startup_task(manager::Host& host) {
    try {
        // What saves interrupted in an earlier run left in the data folder;
        // off the main thread, as it reads the folder.
        manager::sweep_stale_temporaries(host);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessel-manager: the data folder's sweep ended: %s\n", e.what());
    }
    try {
        manager::start_auto_servers(host);
    } catch (const std::exception& e) {
        // Failures of the auto-start are dropped; this is its last boundary.
        std::fprintf(stderr, "tessel-manager: auto-start ended: %s\n", e.what());
    }
}

}  // namespace tessel::shell
