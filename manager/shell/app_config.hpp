#pragma once

// The application's configuration: its identity, its windows, its embedded
// pages and the access table of the plugin commands. Fixed at build time;
// built once, on a thread of its own, and only read afterwards.

#include <string_view>
#include <vector>

#include "access_table.hpp"
#include "asset_table.hpp"

namespace tessel::shell {

struct WindowDefinition {
    std::string_view label;
    std::string_view page;  // a key of the asset table, without its leading "/"
    std::string_view title;
    int width = 800;   // logical pixels
    int height = 600;
    bool visible = true;
    bool focused = true;  // takes the focus when shown
    bool resizable = true;
    bool decorated = true;
    bool transparent = false;  // window and webview
    bool always_on_top = false;
    bool centred = false;  // on the primary monitor
    bool closable = true;
    bool skip_taskbar = false;
};

struct AppConfig {
    std::string_view identifier;    // "com.vorren.tessel-manager"
    std::string_view product_name;  // "Tessel Manager"
    std::string_view version;       // TESSEL_MANAGER_VERSION of the build
    // Created when the event loop is ready, before the setup step: "main".
    std::vector<WindowDefinition> windows;
    const AssetTable* assets = nullptr;
    const AccessTable* access = nullptr;
    // 32 x 32 RGBA, rows from the top: the icon of every window.
    std::string_view window_icon_rgba;
};

inline constexpr int window_icon_size = 32;

// The application's configuration; called once per process.
AppConfig build_app_context();

// The splash window that the setup step opens unless the program starts
// hidden.
WindowDefinition splash_window_definition();

// The application's own pages are served under this scheme and host:
// "tessel://localhost/index.html".
inline constexpr std::string_view app_scheme = "tessel";
inline constexpr std::string_view app_origin = "tessel://localhost";

}  // namespace tessel::shell
