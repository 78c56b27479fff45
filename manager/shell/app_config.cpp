/*
 * Gathers what the shell needs before any window exists. The configuration only borrows the asset
 * and access tables through pointers, so both must outlive it.
 */
#include "app_config.hpp"

#include "app_folders.hpp"
#include "app_version.hpp"

namespace tessel::shell {

AppConfig build_app_context() {
    AppConfig config;
    config.identifier = manager::app_identifier;
    config.product_name = "Tessel Manager";
    config.version = app_version;
    // Created hidden; close_splash, the tray and a second start show it.
    config.windows.push_back(WindowDefinition{
        .label = "main",
        .page = "index.html",
        .title = "Tessel Manager",
        .width = 800,
        .height = 600,
        .visible = false,
    });
    config.assets = &frontend_assets();
    config.access = &application_access_table();
    // The picture table stores its files as they are, so the stored bytes serve directly as
    // pixels. Without the entry the view stays empty, fails the size check in
    // set_default_window_icon, and no icon is set.
    const AssetEntry* icon = shell_pictures().find("/window-icon.rgba");
    if (icon != nullptr) config.window_icon_rgba = icon->stored;
    return config;
}

WindowDefinition splash_window_definition() {
    return WindowDefinition{
        .label = "splashscreen",
        .page = "splash.html",
        .title = "Tessel Manager Loading",
        .width = 400,
        .height = 400,
        .visible = true,
        .resizable = false,
        .decorated = false,
        .transparent = true,
        .always_on_top = true,
        .centred = true,
    };
}

}  // namespace tessel::shell
