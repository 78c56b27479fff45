#include "plugin_commands.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <string>

#include "application.hpp"
#include "arguments.hpp"
#include "commands.hpp"
#include "page_bridge.hpp"
#include "services/opener.hpp"

namespace tessel::shell {
namespace {

using manager::CommandResult;
using manager::CommandValue;

using Handler = void (*)(Application&, PageCall, const manager::Arguments&);

// --- event ---

void event_listen(Application& app, PageCall call, const manager::Arguments& args) {
    auto event = args.text("event");
    if (!event) return app.dispatcher().answer(call, std::move(event).error());
    auto handler = args.id("handler");
    if (!handler) return app.dispatcher().answer(call, std::move(handler).error());
    PageBridge* bridge = app.windows().bridge(call.bridge);
    if (bridge == nullptr) return app.dispatcher().answer(call, Error("window not found"));
    app.dispatcher().answer(call, CommandValue(bridge->listen(std::move(*event), *handler)));
}

void event_unlisten(Application& app, PageCall call, const manager::Arguments& args) {
    auto event = args.text("event");
    if (!event) return app.dispatcher().answer(call, std::move(event).error());
    auto event_id = args.id("eventId");
    if (!event_id) return app.dispatcher().answer(call, std::move(event_id).error());
    if (PageBridge* bridge = app.windows().bridge(call.bridge)) bridge->unlisten(*event, *event_id);
    app.dispatcher().answer(call, CommandValue(nullptr));
}

// --- autostart: file work, on the pool ---

template <class Work>
void on_pool(Application& app, PageCall call, Work work) {
    app.dispatcher().answer_from_pool(std::move(call), std::move(work));
}

void autostart_is_enabled(Application& app, PageCall call, const manager::Arguments&) {
    on_pool(app, std::move(call), [&app]() -> CommandResult {
        auto enabled = app.logon_start().is_enabled();
        if (!enabled) return std::move(enabled).error();
        return CommandValue(*enabled);
    });
}

void autostart_enable(Application& app, PageCall call, const manager::Arguments&) {
    on_pool(app, std::move(call), [&app]() -> CommandResult {
        if (auto done = app.logon_start().enable(); !done) return std::move(done).error();
        return CommandValue(nullptr);
    });
}

void autostart_disable(Application& app, PageCall call, const manager::Arguments&) {
    on_pool(app, std::move(call), [&app]() -> CommandResult {
        if (auto done = app.logon_start().disable(); !done) return std::move(done).error();
        return CommandValue(nullptr);
    });
}

// --- app ---

void app_version(Application& app, PageCall call, const manager::Arguments&) {
    app.dispatcher().answer(call, CommandValue(std::string(app.config().version)));
}

void app_name(Application& app, PageCall call, const manager::Arguments&) {
    app.dispatcher().answer(call, CommandValue(std::string(app.config().product_name)));
}

// The shell is GTK and WebKitGTK around the program; its version is that of
// the WebKitGTK the program runs on.
void app_shell_version(Application& app, PageCall call, const manager::Arguments&) {
    app.dispatcher().answer(call, CommandValue(std::to_string(webkit_get_major_version()) + "." +
                                               std::to_string(webkit_get_minor_version()) + "." +
                                               std::to_string(webkit_get_micro_version())));
}

void app_identifier(Application& app, PageCall call, const manager::Arguments&) {
    app.dispatcher().answer(call, CommandValue(std::string(app.config().identifier)));
}

// --- opener ---

void opener_open_url(Application& app, PageCall call, const manager::Arguments& args) {
    auto url = args.text("url");
    if (!url) return app.dispatcher().answer(call, std::move(url).error());
    auto with = args.optional_text("with");
    if (!with) return app.dispatcher().answer(call, std::move(with).error());
    const UrlScope* scope = namespace_scope(*app.config().access, "opener");
    if (scope == nullptr || !url_in_scope(*scope, *url, with->has_value())) {
        return app.dispatcher().answer(call, Error("Not allowed to open url " + *url));
    }
    // The desktop finds a handler by the scheme as written in lower case.
    on_pool(app, std::move(call), [url = with_lower_case_scheme(*url)]() -> CommandResult {
        if (auto opened = services::open_url(url); !opened) return std::move(opened).error();
        return CommandValue(nullptr);
    });
}

void opener_reveal_item_in_dir(Application& app, PageCall call, const manager::Arguments& args) {
    // One path, or a list of them (each revealed in turn).
    std::vector<std::string> paths;
    if (auto one = args.optional_text("path"); !one) {
        return app.dispatcher().answer(call, std::move(one).error());
    } else if (one->has_value()) {
        paths.push_back(**one);
    } else {
        auto many = args.texts("paths");
        if (!many) return app.dispatcher().answer(call, std::move(many).error());
        paths = std::move(*many);
    }
    on_pool(app, std::move(call), [paths = std::move(paths)]() -> CommandResult {
        for (const auto& path : paths) {
            if (auto shown = services::reveal_item(path); !shown) return std::move(shown).error();
        }
        return CommandValue(nullptr);
    });
}

// --- window: read-only queries of a window by label (default: the caller's) ---

using WindowQuery = CommandValue (*)(ShellWindow&);

GdkWindowState window_state(ShellWindow& window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.window));
    return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

int scale(ShellWindow& window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window.window)); }

CommandValue size_value(int width, int height) { return CommandValue{{"width", width}, {"height", height}}; }
CommandValue position_value(int x, int y) { return CommandValue{{"x", x}, {"y", y}}; }

GdkRectangle frame(ShellWindow& window) {
    GdkRectangle rect{0, 0, 0, 0};
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.window));
    if (gdk != nullptr) {
        gdk_window_get_frame_extents(gdk, &rect);
    } else {
        gtk_window_get_position(window.window, &rect.x, &rect.y);
        gtk_window_get_size(window.window, &rect.width, &rect.height);
    }
    return rect;
}

struct WindowQueryEntry {
    std::string_view name;
    WindowQuery query;
};

constexpr std::array<WindowQueryEntry, 19> window_queries = {{
    {"inner_position",
     [](ShellWindow& w) {
         int x = 0, y = 0;
         if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window))) gdk_window_get_origin(gdk, &x, &y);
         return position_value(x * scale(w), y * scale(w));
     }},
    {"inner_size",
     [](ShellWindow& w) {
         int width = 0, height = 0;
         gtk_window_get_size(w.window, &width, &height);
         return size_value(width * scale(w), height * scale(w));
     }},
    {"is_always_on_top", [](ShellWindow& w) { return CommandValue(w.always_on_top); }},
    {"is_closable", [](ShellWindow& w) { return CommandValue(gtk_window_get_deletable(w.window) != FALSE); }},
    {"is_decorated", [](ShellWindow& w) { return CommandValue(gtk_window_get_decorated(w.window) != FALSE); }},
    {"is_enabled", [](ShellWindow& w) { return CommandValue(gtk_widget_get_sensitive(GTK_WIDGET(w.window)) != FALSE); }},
    {"is_focused", [](ShellWindow& w) { return CommandValue(gtk_window_is_active(w.window) != FALSE); }},
    {"is_fullscreen", [](ShellWindow& w) { return CommandValue((window_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0); }},
    {"is_maximizable", [](ShellWindow& w) { return CommandValue(gtk_window_get_resizable(w.window) != FALSE); }},
    {"is_maximized", [](ShellWindow& w) { return CommandValue(gtk_window_is_maximized(w.window) != FALSE); }},
    {"is_minimizable", [](ShellWindow&) { return CommandValue(true); }},
    {"is_minimized", [](ShellWindow& w) { return CommandValue((window_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0); }},
    {"is_resizable", [](ShellWindow& w) { return CommandValue(gtk_window_get_resizable(w.window) != FALSE); }},
    {"is_visible", [](ShellWindow& w) { return CommandValue(gtk_widget_get_visible(GTK_WIDGET(w.window)) != FALSE); }},
    {"outer_position",
     [](ShellWindow& w) {
         const GdkRectangle rect = frame(w);
         return position_value(rect.x * scale(w), rect.y * scale(w));
     }},
    {"outer_size",
     [](ShellWindow& w) {
         const GdkRectangle rect = frame(w);
         return size_value(rect.width * scale(w), rect.height * scale(w));
     }},
    {"scale_factor", [](ShellWindow& w) { return CommandValue(static_cast<double>(scale(w))); }},
    {"title",
     [](ShellWindow& w) {
         const char* title = gtk_window_get_title(w.window);
         return CommandValue(title != nullptr ? title : "");
     }},
    {"get_all_windows", nullptr},
}};

void window_query(Application& app, PageCall call, std::string_view command, const manager::Arguments& args) {
    if (command == "get_all_windows") {
        CommandValue labels = CommandValue::array();
        for (ShellWindow* window : app.windows().all()) labels.push_back(window->label);
        return app.dispatcher().answer(call, std::move(labels));
    }
    auto label = args.optional_text("label");
    if (!label) return app.dispatcher().answer(call, std::move(label).error());
    const std::string target = label->value_or(call.window);
    ShellWindow* window = app.windows().find(target);
    if (window == nullptr) return app.dispatcher().answer(call, Error("window not found"));
    for (const auto& entry : window_queries) {
        if (entry.name == command && entry.query != nullptr) return app.dispatcher().answer(call, entry.query(*window));
    }
}

struct Provided {
    std::string_view key;
    Handler handler;
};

constexpr std::array<Provided, 11> handlers = {{
    {"plugin:app|identifier", &app_identifier},
    {"plugin:app|name", &app_name},
    {"plugin:app|shell_version", &app_shell_version},
    {"plugin:app|version", &app_version},
    {"plugin:autostart|disable", &autostart_disable},
    {"plugin:autostart|enable", &autostart_enable},
    {"plugin:autostart|is_enabled", &autostart_is_enabled},
    {"plugin:event|listen", &event_listen},
    {"plugin:event|unlisten", &event_unlisten},
    {"plugin:opener|open_url", &opener_open_url},
    {"plugin:opener|reveal_item_in_dir", &opener_reveal_item_in_dir},
}};

const std::vector<std::string_view>& provided_keys() {
    static const std::vector<std::string> owned = [] {
        std::vector<std::string> keys;
        for (const auto& entry : handlers) keys.emplace_back(entry.key);
        for (const auto& query : window_queries) keys.push_back("plugin:window|" + std::string(query.name));
        std::sort(keys.begin(), keys.end());
        return keys;
    }();
    static const std::vector<std::string_view> views(owned.begin(), owned.end());
    return views;
}

}  // namespace

std::span<const std::string_view> provided_plugin_commands() { return provided_keys(); }

void run_plugin_command(Application& app, PageCall call, std::string_view key, const nlohmann::json& args) {
    const auto bar = key.find('|');
    const std::string_view command = bar == std::string_view::npos ? std::string_view() : key.substr(bar + 1);
    const manager::Arguments arguments(command, args);
    for (const auto& entry : handlers) {
        if (entry.key == key) return entry.handler(app, std::move(call), arguments);
    }
    if (key.starts_with("plugin:window|")) {
        const bool known = std::any_of(window_queries.begin(), window_queries.end(),
                                       [&](const WindowQueryEntry& q) { return q.name == command; });
        if (known) return window_query(app, std::move(call), command, arguments);
    }
    app.dispatcher().answer(call, Error(manager::command_not_found_error(key)));
}

}  // namespace tessel::shell
