#include "settings_commands.hpp"

#include "data_files.hpp"

namespace tessel::manager {

CommandResult get_app_settings(Host& host) {
    auto settings = load_app_settings(host);
    if (!settings) return std::move(settings).error();
    return app_settings_to_value(*settings);
}

CommandResult save_app_settings(Host& host, const AppSettings& settings, std::chrono::system_clock::time_point now) {
    AppSettings stored = settings;
    // Rounded down, also before 1970.
    stored.last_modified =
        std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // store_app_settings makes the folder when settings.json or the whole
    // folder went away while the application runs.
    if (auto written = store_app_settings(host, stored); !written) return std::move(written).error();
    return CommandValue(nullptr);
}

CommandResult close_splash(Host& host) {
    const auto settings = load_app_settings(host);
    const bool start_hidden = settings && settings->start_hidden;
    // The front-end does not look at the answer, so a request that cannot
    // be delivered is dropped.
    if (const auto splash = host.window("splashscreen")) (void)splash->close();
    if (!start_hidden) {
        if (const auto main = host.window("main")) {
            (void)main->show();
            (void)main->set_focus();
        }
    }
    return CommandValue(nullptr);
}

}  // namespace tessel::manager
