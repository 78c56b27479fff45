/*
 * Runs a plugin command by finding its key in one constant table and calling the function stored
 * beside it. A handler reads its arguments first, then either answers at once or returns a job for
 * the pool, which is how file work and calls to the desktop are kept out of the handler itself.
 * The window queries share one template that finds the window and reports a missing one, so their
 * table entries only read a property. The list of provided keys is built from the same table, so
 * the two cannot drift apart.
 */
#include "plugin_commands.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <string>

#include "arguments.hpp"
#include "commands.hpp"
#include "page_bridge.hpp"
#include "services/autostart.hpp"
#include "services/opener.hpp"
#include "windows.hpp"

namespace tessel::shell {
namespace {

using manager::CommandResult;
using manager::CommandValue;

using Handler = CallOutcome (*)(const PluginContext&, const PageCall&, const manager::Arguments&);

// --- event ---

CallOutcome event_listen(const PluginContext& plugins, const PageCall& call, const manager::Arguments& args) {
    auto event = args.text("event");
    if (!event) return std::move(event).error();
    auto handler = args.id("handler");
    if (!handler) return std::move(handler).error();
    // The bridge is found by the id carried in the call, not by the window's label. Without it
    // there is nowhere to register the listener, so the call fails instead of returning an event
    // id that would never fire.
    PageBridge* bridge = plugins.windows.bridge(call.bridge);
    if (bridge == nullptr) return Error("window not found");
    return CommandValue(bridge->listen(std::move(*event), *handler));
}

CallOutcome event_unlisten(const PluginContext& plugins, const PageCall& call, const manager::Arguments& args) {
    auto event = args.text("event");
    if (!event) return std::move(event).error();
    auto event_id = args.id("eventId");
    if (!event_id) return std::move(event_id).error();
    // A bridge that has gone is no error here, unlike in event_listen: its listeners were its own
    // members and went with it, so the wanted state is already reached and the answer is null
    // either way.
    if (PageBridge* bridge = plugins.windows.bridge(call.bridge)) bridge->unlisten(*event, *event_id);
    return CommandValue(nullptr);
}

// --- autostart: file work, on the pool ---

CallOutcome autostart_is_enabled(const PluginContext& plugins, const PageCall&, const manager::Arguments&) {
    // The job holds a pointer to logon_start, not a copy, so that object must live until the job
    // has run. The same holds for the enable and disable jobs.
    return CallOutcome::on_pool([logon_start = &plugins.logon_start]() -> CommandResult {
        auto enabled = logon_start->is_enabled();
        // A failed check is answered as an error, so the page can tell "could not find out" from a
        // plain false.
        if (!enabled) return std::move(enabled).error();
        return CommandValue(*enabled);
    });
}

CallOutcome autostart_enable(const PluginContext& plugins, const PageCall&, const manager::Arguments&) {
    return CallOutcome::on_pool([logon_start = &plugins.logon_start]() -> CommandResult {
        if (auto done = logon_start->enable(); !done) return std::move(done).error();
        return CommandValue(nullptr);
    });
}

CallOutcome autostart_disable(const PluginContext& plugins, const PageCall&, const manager::Arguments&) {
    return CallOutcome::on_pool([logon_start = &plugins.logon_start]() -> CommandResult {
        if (auto done = logon_start->disable(); !done) return std::move(done).error();
        return CommandValue(nullptr);
    });
}

// --- app ---

CallOutcome app_version(const PluginContext& plugins, const PageCall&, const manager::Arguments&) {
    return CommandValue(std::string(plugins.config.version));
}

CallOutcome app_name(const PluginContext& plugins, const PageCall&, const manager::Arguments&) {
    return CommandValue(std::string(plugins.config.product_name));
}

// The shell is GTK and WebKitGTK around the program; its version is that of
// the WebKitGTK the program runs on.
CallOutcome app_shell_version(const PluginContext&, const PageCall&, const manager::Arguments&) {
    // These functions report the library loaded at run time; the WEBKIT_*_VERSION macros would
    // give the version of the headers used for the build.
    return CommandValue(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
                        std::to_string(webkit_get_micro_version()));
}

CallOutcome app_identifier(const PluginContext& plugins, const PageCall&, const manager::Arguments&) {
    return CommandValue(std::string(plugins.config.identifier));
}

// --- opener ---

CallOutcome opener_open_url(const PluginContext& plugins, const PageCall&, const manager::Arguments& args) {
    auto url = args.text("url");
    if (!url) return std::move(url).error();
    auto with = args.optional_text("with");
    if (!with) return std::move(with).error();
    const UrlScope* scope = namespace_scope(*plugins.config.access, "opener");
    // An access table without an "opener" scope refuses every address. The check sees the address
    // as the page wrote it, together with whether `with` was given, and it is done before any job
    // exists, so a refused address never reaches the pool.
    if (scope == nullptr || !url_in_scope(*scope, *url, with->has_value())) return Error("Not allowed to open url " + *url);
    // The desktop finds a handler by the scheme as written in lower case.
    return CallOutcome::on_pool([url = with_lower_case_scheme(*url)]() -> CommandResult {
        if (auto opened = services::open_url(url); !opened) return std::move(opened).error();
        return CommandValue(nullptr);
    });
}

CallOutcome opener_reveal_item_in_dir(const PluginContext&, const PageCall&, const manager::Arguments& args) {
    // One path, or a list of them (each revealed in turn).
    std::vector<std::string> paths;
    // "path" wins when both are given, and "paths" is then not read. A "path" of the wrong type is
    // an error and does not fall through to the list; only an absent or null one does.
    if (auto one = args.optional_text("path"); !one) {
        return std::move(one).error();
    } else if (one->has_value()) {
        paths.push_back(**one);
    } else {
        auto many = args.texts("paths");
        if (!many) return std::move(many).error();
        paths = std::move(*many);
    }
    // The list is moved into the job because the handler's locals are gone by the time the pool
    // runs it.
    return CallOutcome::on_pool([paths = std::move(paths)]() -> CommandResult {
        for (const auto& path : paths) {
            // The first failure ends the job: if the second of three paths fails, the first has
            // already been shown, the third is not tried, and the call gets the second one's
            // error.
            if (auto shown = services::reveal_item(path); !shown) return std::move(shown).error();
        }
        return CommandValue(nullptr);
    });
}

// --- window: read-only queries of a window by label (default: the caller's) ---

using WindowQuery = CommandValue (*)(ShellWindow&);

GdkWindowState window_state(ShellWindow& window) {
    // A widget has a GdkWindow only once it is realized. Before that the state is 0, so the
    // fullscreen and minimized queries answer false.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.window));
    return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

int scale(ShellWindow& window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window.window)); }

// Callers pass sizes and positions already multiplied by scale(), so the page gets device pixels.
CommandValue size_value(int width, int height) { return CommandValue{{"width", width}, {"height", height}}; }
CommandValue position_value(int x, int y) { return CommandValue{{"x", x}, {"y", y}}; }

// The outer rectangle in GTK's logical pixels; callers multiply it by scale(). Before the window
// is realized it falls back to GTK's own position and size, and that size leaves out the window
// manager's decorations.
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

// A read-only query of a window by label (default: the caller's).
template <WindowQuery query>
CallOutcome on_window(const PluginContext& plugins, const PageCall& call, const manager::Arguments& args) {
    auto label = args.optional_text("label");
    if (!label) return std::move(label).error();
    // With no label, or null, the caller's own window is used; a given label may name another
    // window.
    ShellWindow* window = plugins.windows.find(label->value_or(call.window));
    if (window == nullptr) return Error("window not found");
    // The query is a template argument, so each instantiation is an ordinary function that fits
    // Handler and can sit in the constant table.
    return query(*window);
}

CallOutcome window_get_all_windows(const PluginContext& plugins, const PageCall&, const manager::Arguments&) {
    // Starting from an array makes the answer an empty list, not null, when there are no windows.
    CommandValue labels = CommandValue::array();
    for (ShellWindow* window : plugins.windows.all()) labels.push_back(window->label);
    return labels;
}

struct Provided {
    std::string_view key;
    Handler handler;
};

// Keys must be unique: the lookup takes the first match, so a second row with the same key would
// never run yet would still be listed. The lambdas must capture nothing, or they could not serve
// as template arguments of on_window.
constexpr auto provided = std::to_array<Provided>({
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
    {"plugin:window|get_all_windows", &window_get_all_windows},
    {"plugin:window|inner_position",
     &on_window<[](ShellWindow& w) {
         // Both stay 0 while the window is not realized. The origin is that of the content,
         // without the frame that outer_position includes.
         int x = 0, y = 0;
         if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window))) gdk_window_get_origin(gdk, &x, &y);
         return position_value(x * scale(w), y * scale(w));
     }>},
    {"plugin:window|inner_size",
     &on_window<[](ShellWindow& w) {
         int width = 0, height = 0;
         gtk_window_get_size(w.window, &width, &height);
         // GTK measures in logical pixels: 800 by 600 at scale factor 2 is answered as 1600 by
         // 1200.
         return size_value(width * scale(w), height * scale(w));
     }>},
    {"plugin:window|is_always_on_top", &on_window<[](ShellWindow& w) { return CommandValue(w.always_on_top); }>},
    {"plugin:window|is_closable",
     &on_window<[](ShellWindow& w) { return CommandValue(gtk_window_get_deletable(w.window) != FALSE); }>},
    {"plugin:window|is_decorated",
     &on_window<[](ShellWindow& w) { return CommandValue(gtk_window_get_decorated(w.window) != FALSE); }>},
    {"plugin:window|is_enabled",
     &on_window<[](ShellWindow& w) { return CommandValue(gtk_widget_get_sensitive(GTK_WIDGET(w.window)) != FALSE); }>},
    {"plugin:window|is_focused",
     &on_window<[](ShellWindow& w) { return CommandValue(gtk_window_is_active(w.window) != FALSE); }>},
    {"plugin:window|is_fullscreen",
     &on_window<[](ShellWindow& w) { return CommandValue((window_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0); }>},
    {"plugin:window|is_maximizable",
     &on_window<[](ShellWindow& w) { return CommandValue(gtk_window_get_resizable(w.window) != FALSE); }>},
    {"plugin:window|is_maximized",
     &on_window<[](ShellWindow& w) { return CommandValue(gtk_window_is_maximized(w.window) != FALSE); }>},
    {"plugin:window|is_minimizable", &on_window<[](ShellWindow&) { return CommandValue(true); }>},
    {"plugin:window|is_minimized",
     &on_window<[](ShellWindow& w) { return CommandValue((window_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0); }>},
    {"plugin:window|is_resizable",
     &on_window<[](ShellWindow& w) { return CommandValue(gtk_window_get_resizable(w.window) != FALSE); }>},
    {"plugin:window|is_visible",
     &on_window<[](ShellWindow& w) { return CommandValue(gtk_widget_get_visible(GTK_WIDGET(w.window)) != FALSE); }>},
    {"plugin:window|outer_position",
     &on_window<[](ShellWindow& w) {
         const GdkRectangle rect = frame(w);
         return position_value(rect.x * scale(w), rect.y * scale(w));
     }>},
    {"plugin:window|outer_size",
     &on_window<[](ShellWindow& w) {
         const GdkRectangle rect = frame(w);
         return size_value(rect.width * scale(w), rect.height * scale(w));
     }>},
    {"plugin:window|scale_factor",
     &on_window<[](ShellWindow& w) { return CommandValue(static_cast<double>(scale(w))); }>},
    {"plugin:window|title",
     &on_window<[](ShellWindow& w) {
         const char* title = gtk_window_get_title(w.window);
         // GTK returns null when no title was set, and a null pointer must not be turned into a
         // string value, so the page gets an empty text.
         return CommandValue(title != nullptr ? title : "");
     }>},
});

const std::vector<std::string_view>& provided_keys() {
    // Built once, on the first call, and not changed afterwards. The views point at string
    // literals, so they stay valid for the whole run, and so does the span made from this vector.
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> out;
        for (const auto& entry : provided) out.push_back(entry.key);
        // Sorting here frees the table's rows from having to be kept in order.
        std::sort(out.begin(), out.end());
        return out;
    }();
    return keys;
}

}  // namespace

std::span<const std::string_view> provided_plugin_commands() { return provided_keys(); }

// Must be called on the GTK main thread, since the window queries call GTK directly before this
// returns.
CallOutcome run_plugin_command(const PluginContext& plugins, const PageCall& call, std::string_view key,
                               const nlohmann::json& args) {
    const auto bar = key.find('|');
    // For "plugin:event|listen" this is "listen", which is handed to the argument reader; the
    // lookup compares the whole key. A key without a bar gives an empty name and matches no row,
    // as every row's key has one.
    const std::string_view command = bar == std::string_view::npos ? std::string_view() : key.substr(bar + 1);
    for (const auto& entry : provided) {
        // The argument reader is a temporary that ends with this statement, so a handler must copy
        // out whatever its pool job needs.
        if (entry.key == key) return entry.handler(plugins, call, manager::Arguments(command, args));
    }
    return Error(manager::command_not_found_error(key));
}

}  // namespace tessel::shell
