#include "setup.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "app_folders.hpp"
#include "application.hpp"
#include "common/file_util.hpp"
#include "records.hpp"
#include "server_process.hpp"

namespace tessel::shell {
namespace {

// Where the tray icon "tray" is made and registered, with its menu, its
// tooltip and its handlers; it also gives the host its tray-menu refresher
// (ShellHost::set_tray_menu_refresher). A failure is the setup step's
// error. Until the tray exists there is nothing to do here.
Status install_tray_icon(Application&) { return success(); }

}  // namespace

bool read_start_hidden(const std::filesystem::path& settings_file) {
    if (!files::metadata_readable(settings_file)) return false;
    auto text = files::read_utf8_file(settings_file);
    if (!text) return false;
    auto settings = manager::parse_app_settings(*text);
    return settings && settings->start_hidden;
}

Status setup_app(Application& app) {
    const bool start_hidden = read_start_hidden(manager::settings_file_path(app.host()));

    if (auto tray = install_tray_icon(app); !tray) return tray;

    if (!start_hidden) {
        // Shown (and focused) by its creation; it stays until close_splash.
        auto splash = app.windows().create(splash_window_definition());
        if (!splash) return std::move(splash).error();
    }

    app.detached_threads().started();
    try {
        std::thread([&app] {
            run_startup_task(app);
            app.detached_threads().finished();
        }).detach();
    } catch (const std::system_error& e) {
        app.detached_threads().finished();
        shell_fatal(std::string("the start-up thread cannot be started: ") + e.what());
    }
    return success();
}

void run_startup_task(Application& app) {
    try {
        manager::start_auto_servers(app.host());
    } catch (const std::exception& e) {
        // Failures of the auto-start are dropped; this is its last boundary.
        std::fprintf(stderr, "tessel-manager: auto-start ended: %s\n", e.what());
    }
}

}  // namespace tessel::shell
