/*
 * Drives the application from outside for tests: JSON requests come in on standard input, are
 * carried out against the live windows, and come back as JSON answers. A watch on the main loop
 * reads one line per wake-up and passes it to handle, which calls GTK and WebKit directly on that
 * thread. Most operations answer before handle returns. Script evaluation and page snapshots
 * answer later from WebKit callbacks, and emit answers from its own thread, so answers can arrive
 * out of order and are matched by id. Every answer goes through one function, whose mutex keeps
 * lines from mixing.
 */
#include "test_hook.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "application.hpp"
#include "common/json_writer.hpp"
#include "page_bridge.hpp"

namespace tessel::shell {
namespace {

// Held while a line is written: the emit threads answer at the same time as the main loop.
std::mutex output_mutex;

// Takes the body by value because the id is added to it. The id goes back as it came, whatever its
// JSON type, and null when the request had none.
void answer(const nlohmann::json& id, nlohmann::json body) {
    body["id"] = id;
    const std::string line = json::write_compact(body) + "\n";
    std::lock_guard lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Standard output is normally fully buffered when it is a pipe; without the flush the test
    // would wait for an answer still held in this process.
    std::fflush(stdout);
}

// The window's X11 class, both parts ("name", "class"), once it has been
// shown; empty before.
nlohmann::json wm_class(GtkWidget* widget) {
    nlohmann::json parts = nlohmann::json::array();
    // A widget has no GDK window until it is realized, hence the empty array for a window that was
    // never shown.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (gdk == nullptr) return parts;
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (gdk_property_get(gdk, gdk_atom_intern_static_string("WM_CLASS"), gdk_atom_intern_static_string("STRING"), 0, 1024,
                         FALSE, &type, &format, &length, &data)) {
        const std::string text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        // The property is a run of NUL-terminated strings. For "app\0App\0" (8 bytes) the first
        // end is 3, giving "app" and at = 4; the next end is 7, giving "App" and at = 8, which
        // ends the loop. The min covers a last part without its NUL.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\0', at), text.size());
            parts.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        g_free(data);
    }
    return parts;
}

// The message dialogs on the screen: their title and texts.
nlohmann::json message_dialogs() {
    nlohmann::json found = nlohmann::json::array();
    // The list belongs to the caller but the windows in it do not: only the list is freed below,
    // and no widget is unreferenced.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        auto* widget = static_cast<GtkWidget*>(item->data);
        if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
        gchar* text = nullptr;
        gchar* secondary = nullptr;
        // g_object_get hands out copies of both strings, which are freed below; the title that
        // follows belongs to the window and must not be freed.
        g_object_get(widget, "text", &text, "secondary-text", &secondary, nullptr);
        const char* title = gtk_window_get_title(GTK_WINDOW(widget));
        found.push_back({{"title", title != nullptr ? title : ""},
                         {"text", text != nullptr ? text : ""},
                         {"secondary", secondary != nullptr ? secondary : ""}});
        g_free(text);
        g_free(secondary);
    }
    g_list_free(toplevels);
    return found;
}

// Answers the first message dialog on the screen as its button would.
bool answer_message_dialog(int response) {
    // Takes the first match in GTK's order of toplevels, the same order in which message_dialogs
    // lists them, and returns false when no message dialog is visible.
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* item = toplevels; item != nullptr && dialog == nullptr; item = item->next) {
        auto* widget = static_cast<GtkWidget*>(item->data);
        if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_visible(widget)) dialog = widget;
    }
    g_list_free(toplevels);
    if (dialog == nullptr) return false;
    // Emits the dialog's response signal, so the handlers that serve a real button press run here,
    // before this function returns.
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    return true;
}

// Reads everything afresh from GTK and WebKit, so it must run on the main thread. Texts that GTK
// or WebKit reports as null become empty strings.
nlohmann::json window_state(Application& app, ShellWindow& window) {
    GtkWidget* widget = GTK_WIDGET(window.window);
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(window.window, &width, &height);
    gtk_window_get_position(window.window, &x, &y);
    GdkScreen* screen = gtk_widget_get_screen(widget);
    const char* uri = webkit_web_view_get_uri(window.view);
    GtkAllocation view_size;
    gtk_widget_get_allocation(GTK_WIDGET(window.view), &view_size);
    GdkRGBA background;
    webkit_web_view_get_background_color(window.view, &background);
    (void)app;
    // load_ms is the time from creation to load in milliseconds: created at 1000000 and loaded at
    // 1250000 microseconds gives 250.0. It is -1.0 until the page has loaded, which no real load
    // time can be.
    return {
        {"exists", true},
        {"visible", gtk_widget_get_visible(widget) != FALSE},
        {"focused", gtk_window_is_active(window.window) != FALSE},
        {"decorated", gtk_window_get_decorated(window.window) != FALSE},
        {"resizable", gtk_window_get_resizable(window.window) != FALSE},
        {"always_on_top", window.always_on_top},
        {"rgba_visual", gtk_widget_get_visual(widget) == gdk_screen_get_rgba_visual(screen)},
        {"app_paintable", gtk_widget_get_app_paintable(widget) != FALSE},
        {"transparent_view", background.alpha == 0.0},
        {"has_icon", gtk_window_get_icon(window.window) != nullptr || gtk_window_get_default_icon_list() != nullptr},
        {"width", width},
        {"height", height},
        {"view_width", view_size.width},
        {"view_height", view_size.height},
        {"x", x},
        {"y", y},
        {"screen_width", gdk_window_get_width(gdk_get_default_root_window())},
        {"screen_height", gdk_window_get_height(gdk_get_default_root_window())},
        {"title", gtk_window_get_title(window.window) != nullptr ? gtk_window_get_title(window.window) : ""},
        {"uri", uri != nullptr ? uri : ""},
        {"loaded", window.loaded_us.has_value()},
        {"load_ms", window.loaded_us ? static_cast<double>(*window.loaded_us - window.created_us) / 1000.0 : -1.0},
        // The monotonic clock, which the test reads too.
        {"created_us", window.created_us},
        {"deliveries", window.bridge->deliveries()},
        {"listening", window.bridge->listened_events()},
        {"secret", window.bridge->secret()},
        {"wm_class", wm_class(widget)},
    };
}

// Carries the request's id across the asynchronous call. Allocated in handle and owned by
// eval_done from the moment it runs.
struct EvalRequest {
    nlohmann::json id;
};

void eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    // Taking ownership first frees the request on both ways out.
    std::unique_ptr<EvalRequest> request(static_cast<EvalRequest*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        answer(request->id, {{"error", error != nullptr ? error->message : "evaluation failed"}});
        g_clear_error(&error);
        return;
    }
    nlohmann::json body;
    // undefined has no JSON form, so a script that returns nothing answers with a null value
    // rather than an error.
    if (jsc_value_is_undefined(value)) {
        body["value"] = nullptr;
    } else {
        char* text = jsc_value_to_json(value, 0);
        // Parsing without exceptions matters here: one thrown from this callback would have to
        // unwind through GLib's C frames.
        body["value"] = text != nullptr ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
        g_free(text);
    }
    g_object_unref(value);
    answer(request->id, std::move(body));
}

void screenshot(const nlohmann::json& id, const std::string& path) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    GError* error = nullptr;
    // Two failures share this branch: no picture could be taken, where error stays null and the
    // fixed text is used, or saving failed, where GLib's message is used.
    if (picture == nullptr || !gdk_pixbuf_save(picture, path.c_str(), "png", &error, nullptr)) {
        answer(id, {{"error", error != nullptr ? error->message : "no picture"}});
        g_clear_error(&error);
    } else {
        answer(id, {{"value", path}});
    }
    if (picture != nullptr) g_object_unref(picture);
}

// Like EvalRequest, with the path as well, since the file is written only when the snapshot
// arrives.
struct SnapshotRequest {
    nlohmann::json id;
    std::string path;
};

void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotRequest> request(static_cast<SnapshotRequest*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (surface == nullptr) {
        answer(request->id, {{"error", error != nullptr ? error->message : "no snapshot"}});
        g_clear_error(&error);
        return;
    }
    cairo_surface_write_to_png(surface, request->path.c_str());
    // The finish call passed the surface to this function, which has to release it.
    cairo_surface_destroy(surface);
    answer(request->id, {{"value", request->path}});
}

void handle(Application& app, const std::string& line) {
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    // A line that is not valid JSON parses to a discarded value, which is not an object either;
    // both are dropped without an answer, as there is no id to answer to.
    if (!request.is_object()) return;
    const nlohmann::json id = request.value("id", nlohmann::json());
    const std::string op = request.value("op", "");
    const std::string label = request.value("window", "");
    // These four work on an existing window, so the label is looked up once for all of them.
    if (op == "eval" || op == "state" || op == "close" || op == "snapshot") {
        ShellWindow* window = app.windows().find(label);
        if (window == nullptr) {
            // A missing window is a normal result for state, which lets a test check that a window
            // is gone; the other three report an error.
            if (op == "state") return answer(id, {{"value", {{"exists", false}}}});
            return answer(id, {{"error", "no window " + label}});
        }
        if (op == "state") return answer(id, {{"value", window_state(app, *window)}});
        if (op == "snapshot") {
            // Returns at once; snapshot_done sends the answer and frees the request.
            webkit_web_view_get_snapshot(window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                                         nullptr, &snapshot_done, new SnapshotRequest{id, request.value("path", "page.png")});
            return;
        }
        if (op == "close") {
            (void)app.windows().carry_out(*window, WindowRequest::close);
            return answer(id, {{"value", nullptr}});
        }
        const std::string script = request.value("script", "");
        // The length is passed along, so the script need not end at its first NUL. The answer
        // waits for the promise of the async function, and the main loop serves further requests
        // meanwhile.
        webkit_web_view_call_async_javascript_function(window->view, script.c_str(), static_cast<gssize>(script.size()),
                                                       nullptr, nullptr, nullptr, nullptr, &eval_done,
                                                       new EvalRequest{id});
        return;
    }
    if (op == "open") {
        // Windows of the test's choosing, hidden, for the access rules.
        static std::deque<std::string> names;
        // The definition takes views of these strings, so they are kept for the life of the
        // process. A deque leaves existing elements in place when it grows; in a vector the second
        // push could move the label and leave its view dangling.
        names.push_back(label);
        const std::string_view name = names.back();
        names.push_back(request.value("page", "index.html"));
        const std::string_view page = names.back();
        auto window = app.windows().create(WindowDefinition{.label = name, .page = page, .title = name, .visible = false});
        if (!window) return answer(id, {{"error", window.error().message}});
        return answer(id, {{"value", nullptr}});
    }
    if (op == "windows") {
        nlohmann::json labels = nlohmann::json::array();
        for (ShellWindow* window : app.windows().all()) labels.push_back(window->label);
        return answer(id, {{"value", labels}});
    }
    if (op == "screenshot") return screenshot(id, request.value("path", "screen.png"));
    if (op == "dialogs") return answer(id, {{"value", message_dialogs()}});
    if (op == "answer_dialog") {
        // Any button text other than "Reload", a missing one included, counts as Close.
        const int response = request.value("button", "") == "Reload" ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CLOSE;
        return answer(id, {{"value", answer_message_dialog(response)}});
    }
    if (op == "finished") {
        return answer(id, {{"value", app.dispatcher().finished(request.value("command", ""))}});
    }
    if (op == "children") {
        nlohmann::json pids = nlohmann::json::array();
        for (const auto& child : app.state().children()) pids.push_back(child->id());
        return answer(id, {{"value", pids}});
    }
    if (op == "emit") {
        const std::string event = request.value("event", "server-output");
        const int count = request.value("count", 1);
        nlohmann::json payload = request.value("payload", nlohmann::json::object());
        // Runs off the main thread so that the loop stays free to deliver events while they are
        // being sent. The payload is a copy, mutable because "n" changes each round: a count of 3
        // sends n = 0, 1 and 2. The application is captured by reference and must outlive the
        // thread.
        std::thread([&app, id, event, count, payload]() mutable {
            const gint64 start = g_get_monotonic_time();
            for (int n = 0; n < count; ++n) {
                payload["n"] = n;
                (void)app.host().emit(event, payload);
            }
            // The time covers the emit calls alone, not the arrival of the events in a page.
            answer(id, {{"value", {{"ms", static_cast<double>(g_get_monotonic_time() - start) / 1000.0}}}});
        }).detach();
        return;
    }
    if (op == "exit") {
        const int code = request.value("code", 0);
        // The exit is requested before the answer is written, because its result is the answer's
        // value.
        answer(id, {{"value", app.request_exit(code)}});
        return;
    }
    // Unknown operations are answered too, so that a misspelt one does not leave the test waiting.
    answer(id, {{"error", "unknown op " + op}});
}

// Reads a single line per call. Further lines already in the channel's buffer make the watch fire
// again, so none is left lying.
gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
    auto& app = *static_cast<Application*>(data);
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && line != nullptr) {
        // The line still has its line break, which the JSON parser skips as white space.
        handle(app, std::string(line, length));
        g_free(line);
        return G_SOURCE_CONTINUE;
    }
    g_free(line);
    // AGAIN only means that no full line is there yet. End of input and read errors both fall
    // through to the exit request, and removing the source keeps a closed input from waking the
    // loop over and over.
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
    (void)app.request_exit(0);
    return G_SOURCE_REMOVE;
}

}  // namespace

// The watch keeps a plain pointer to the application, which must therefore outlive it.
void install_test_hook(Application& app) {
    GIOChannel* channel = g_io_channel_unix_new(0);
    // No encoding means raw bytes. With the default of UTF-8, a malformed byte would be a read
    // error, and on_input would take it for the end.
    g_io_channel_set_encoding(channel, nullptr, nullptr);
    g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_input, &app);
    // The watch holds its own reference, so the channel lives as long as the watch does.
    g_io_channel_unref(channel);
    // Sent unasked and with a null id: it tells the test that requests are now being read.
    answer(nullptr, {{"ready", true}});
}

}  // namespace tessel::shell
