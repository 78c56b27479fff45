/*
 * Creates GTK windows with one WebKit view each, carries out requests on them and loads a page
 * again when its web process has died. WindowSet owns one ShellWindow per label, and the signal
 * handlers hold raw pointers to the entry or the set, so an entry is removed when its window is
 * destroyed, through on_destroy() and forget(). windows_ is used without a lock, which is why
 * request() goes through the main thread. labels_ repeats its keys under a mutex, so that exists()
 * needs no such detour.
 */
#include "windows.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "dispatcher.hpp"
#include "page_bridge.hpp"

namespace tessel::shell {
namespace {

std::string page_uri(std::string_view page) {
    std::string uri(app_origin);
    uri += '/';
    uri += page;
    return uri;
}

// Without a compositor the transparent parts show black; with one, the
// desktop behind.
gboolean clear_background(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    // SOURCE replaces the pixels together with their alpha; under the default OVER, painting a
    // fully transparent colour would change nothing. The save and restore keep this operator away
    // from the drawing that follows, and returning FALSE lets GTK go on to draw the view.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

void centre_on_primary_monitor(GtkWindow* window, int width, int height) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // A display need not name a primary monitor; its first monitor serves then.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        return;
    }
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // Monitors share one coordinate space, so the monitor's origin is added: a window 400 wide on
    // a monitor 1920 wide that begins at x = 1920 goes to 1920 + (1920 - 400) / 2 = 2680.
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        // The exchange reads the mark and clears it, so just the one load started by a recovery is
        // reported as such.
        window->bridge->page_load_started(std::exchange(window->reloading_after_crash, false));
    }
    if (event == WEBKIT_LOAD_COMMITTED) window->bridge->page_committed();
    // Set once: later loads keep the time of the first one that finished.
    if (event == WEBKIT_LOAD_FINISHED && !window->loaded_us) window->loaded_us = g_get_monotonic_time();
}

}  // namespace

// Defined here because the entry's unique_ptr can delete a PageBridge only where that type is
// complete.
ShellWindow::~ShellWindow() = default;

WindowSet::WindowSet(WebKitWebContext* context, Dispatcher& dispatcher, MainThread& main_thread,
                     std::string_view product_name)
    : context_(context), dispatcher_(dispatcher), main_thread_(main_thread), product_name_(product_name) {}

// The windows go while the members are still alive, since their "destroy" handlers call back into
// this object.
WindowSet::~WindowSet() { destroy_all(); }

// Replaces the earlier handler; an empty function turns the reports off. It runs for presses and
// releases alike, as create() connects both signals to on_button().
void WindowSet::on_pointer_button(std::function<void()> handler) { pointer_button_ = std::move(handler); }

int WindowSet::on_button(GtkWidget*, void*, void* data) {
    auto* self = static_cast<WindowSet*>(data);
    if (self->pointer_button_) self->pointer_button_();
    return FALSE;  // the page gets the event as ever
}

// The bridge and the signal handlers are in place before the load begins, so that none of its
// events is missed. The set owns the returned window; the pointer is valid until that window is
// destroyed. A label already in use gives an error and leaves the existing window untouched.
Result<ShellWindow*> WindowSet::create(const WindowDefinition& definition) {
    if (windows_.find(definition.label) != windows_.end()) {
        return Error("a window with the label `" + std::string(definition.label) + "` already exists");
    }
    auto entry = std::make_unique<ShellWindow>();
    entry->label = std::string(definition.label);
    entry->always_on_top = definition.always_on_top;
    entry->created_us = g_get_monotonic_time();

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) return Error("the window `" + entry->label + "` cannot be created");
    GtkWindow* gtk_window = GTK_WINDOW(window);
    gtk_window_set_title(gtk_window, std::string(definition.title).c_str());
    gtk_window_set_default_size(gtk_window, definition.width, definition.height);
    gtk_window_set_resizable(gtk_window, definition.resizable);
    gtk_window_set_decorated(gtk_window, definition.decorated);
    gtk_window_set_deletable(gtk_window, definition.closable);
    gtk_window_set_keep_above(gtk_window, definition.always_on_top);
    gtk_window_set_skip_taskbar_hint(gtk_window, definition.skip_taskbar);
    gtk_window_set_focus_on_map(gtk_window, definition.focused);
    if (definition.transparent) {
        // The visual has to be chosen before the window is realized. A screen without an RGBA
        // visual leaves the window with its default one.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
            gtk_widget_set_visual(window, visual);
        }
        // Keeps GTK from painting the theme's background, so that clear_background decides what
        // lies under the view.
        gtk_widget_set_app_paintable(window, TRUE);
        g_signal_connect(window, "draw", G_CALLBACK(clear_background), nullptr);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Both properties can be given only at construction, hence g_object_new.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              content, nullptr));
    g_object_unref(content);  // the view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // One page per window, never navigated back to: nothing to keep.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Drawn without the GPU: the pages are plain documents, and composited
    // layers cost the web process more than a hundred MiB of buffers (and a
    // software GL on machines without one). GL also offers no see-through
    // surface on some displays (no compositor, a virtual display), which
    // would leave the splash window black.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The view paints a background of its own, which would otherwise cover the cleared window.
    if (definition.transparent) {
        const GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    }
    // A window that cannot be resized is held to the size its content asks for, so the view has to
    // ask for the defined one.
    if (!definition.resizable) gtk_widget_set_size_request(view, definition.width, definition.height);
    gtk_container_add(GTK_CONTAINER(window), view);

    entry->window = gtk_window;
    entry->view = WEBKIT_WEB_VIEW(view);
    entry->bridge = std::make_unique<PageBridge>(dispatcher_, entry->label, entry->view, content);
    entry->owner = this;
    // Handlers that concern one window get the entry, whose address stays the same when its
    // unique_ptr moves into windows_ below. The "destroy" handler gets the set instead, so
    // forget() can disconnect everything tied to the entry and then erase it.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), entry.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&WindowSet::on_web_process_terminated), entry.get());
    g_signal_connect(view, "button-press-event", G_CALLBACK(&WindowSet::on_button), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&WindowSet::on_button), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(&WindowSet::on_delete), entry.get());
    g_signal_connect(window, "destroy", G_CALLBACK(&WindowSet::on_destroy), this);

    if (definition.centred) centre_on_primary_monitor(gtk_window, definition.width, definition.height);
    // The view is shown inside a window that is still hidden; from here on, showing the window is
    // enough.
    gtk_widget_show(view);
    entry->page = page_uri(definition.page);
    webkit_web_view_load_uri(entry->view, entry->page.c_str());

    // Taken before the move, which leaves entry empty.
    ShellWindow* created = entry.get();
    windows_.emplace(entry->label, std::move(entry));
    {
        std::lock_guard lock(labels_mutex_);
        labels_.insert(created->label);
    }
    if (definition.visible) {
        gtk_widget_show(window);
        if (definition.focused) gtk_window_present(gtk_window);
    }
    return created;
}

ShellWindow* WindowSet::find(std::string_view label) {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

// The vector is a copy, so a caller may close windows while walking it, but the pointer of a
// destroyed window must not be used again.
std::vector<ShellWindow*> WindowSet::all() {
    std::vector<ShellWindow*> out;
    for (auto& [label, window] : windows_) out.push_back(window.get());
    return out;
}

PageBridge* WindowSet::bridge(std::uint64_t id) {
    for (auto& [label, window] : windows_) {
        if (window->bridge && window->bridge->id() == id) return window->bridge.get();
    }
    return nullptr;
}

// The answer is a snapshot: the window may come or go as soon as the lock is released.
bool WindowSet::exists(std::string_view label) const {
    std::lock_guard lock(labels_mutex_);
    return labels_.find(label) != labels_.end();
}

Status WindowSet::carry_out(ShellWindow& window, WindowRequest request) {
    GtkWindow* gtk_window = window.window;
    switch (request) {
        case WindowRequest::show:
            gtk_widget_show(GTK_WIDGET(gtk_window));
            // Showing alone would leave a minimised window minimised.
            gtk_window_deiconify(gtk_window);
            break;
        case WindowRequest::hide:
            gtk_widget_hide(GTK_WIDGET(gtk_window));
            break;
        case WindowRequest::focus:
            gtk_window_present(gtk_window);
            break;
        case WindowRequest::close:
            // The same road as the user's close: "main" hides instead. GTK
            // passes over a window that was never shown, so that one is
            // handled here.
            if (gtk_widget_get_realized(GTK_WIDGET(gtk_window))) {
                // This only queues the delete event: on_delete() decides later, after the request
                // has already reported success.
                gtk_window_close(gtk_window);
            } else if (!on_window_close_request(gtk_window, window.label)) {
                // The "destroy" signal runs forget() before this call returns, so window refers to
                // a deleted entry afterwards.
                gtk_widget_destroy(GTK_WIDGET(gtk_window));
            }
            break;
    }
    return success();
}

Status WindowSet::request(std::string_view label, WindowRequest request) {
    // Lookup and action share one call on the main thread, so the window cannot be destroyed
    // between them.
    auto done = main_thread_.call([this, label = std::string(label), request]() -> Status {
        ShellWindow* window = find(label);
        if (window == nullptr) return Error("window not found: " + label);
        return carry_out(*window, request);
    });
    // An empty result means that the call was not carried out at all; otherwise the Status inside
    // tells how the request went.
    if (!done) return Error("the event loop has ended");
    return std::move(*done);
}

// True means the close is dealt with and the window lives on, hidden; false leaves its destruction
// to the caller.
bool on_window_close_request(GtkWindow* window, std::string_view label) {
    if (label != "main") return false;
    gtk_widget_hide(GTK_WIDGET(window));
    return true;
}

void WindowSet::on_web_process_terminated(WebKitWebView*, int reason, void* data) {
    auto* window = static_cast<ShellWindow*>(data);
    // Ended on purpose (by the program itself): nothing to mend.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    window->owner->recover_page(*window);
}

// Limits reloads by a sliding period: crash times older than page_reload_period_us are dropped,
// the new one is added, and the page is loaded again while no more than max_page_reloads remain.
// If that limit were 3, the fourth crash within the period would bring up the dialog instead.
void WindowSet::recover_page(ShellWindow& window) {
    const gint64 now = g_get_monotonic_time();
    auto& times = window.crashes_us;
    while (!times.empty() && now - times.front() > page_reload_period_us) times.pop_front();
    times.push_back(now);
    // The page of "main" died before its start-up asked for close_splash:
    // the splash would stay on top and "main" hidden, so that is done now
    // (also when the page is not loaded again).
    if (window.label == "main" && dispatcher_.finished("close_splash") == 0) {
        dispatcher_.run_unanswered("close_splash");
    }
    // Holds until the user chooses to reload, even when the old crash times have expired, so a
    // further crash opens no second dialog.
    if (window.gave_up) return;
    if (times.size() > max_page_reloads) {
        window.gave_up = true;
        tell_page_stopped(window);
        return;
    }
    // Its page, not a reload: the view forgets its address with its process.
    window.reloading_after_crash = true;
    // The mark has to be set before this call, as on_load_changed() consumes it when the load
    // starts.
    webkit_web_view_load_uri(window.view, window.page.c_str());
}

namespace {

// Holds the label rather than a ShellWindow pointer, because the window may be destroyed while the
// dialog is open; find() then gives null and the answer merely closes the dialog.
struct StoppedPageDialog {
    WindowSet* windows;
    std::string label;
};

}  // namespace

void WindowSet::tell_page_stopped(ShellWindow& window) {
    // Only a visible window serves as parent. Otherwise the dialog stands alone and is centred on
    // the screen.
    GtkWindow* parent = gtk_widget_get_visible(GTK_WIDGET(window.window)) ? window.window : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                                               "The window's page stopped working.");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog),
        "It ended %zu times within a minute, so it is not loaded again by itself. The servers keep running.",
        window.crashes_us.size());
    gtk_window_set_title(GTK_WINDOW(dialog), product_name_.c_str());
    if (parent == nullptr) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Close", GTK_RESPONSE_CLOSE, "_Reload", GTK_RESPONSE_ACCEPT, nullptr);
    // Enter closes the dialog; loading the page again takes a deliberate choice.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
            const auto* asked = static_cast<StoppedPageDialog*>(data);
            ShellWindow* target = asked->windows->find(asked->label);
            if (response == GTK_RESPONSE_ACCEPT && target != nullptr) {
                // The user asks for it: counted afresh.
                target->crashes_us.clear();
                // Clearing the times is not enough: with gave_up still set, recover_page() would
                // return early at the next crash.
                target->gave_up = false;
                target->reloading_after_crash = true;
                webkit_web_view_load_uri(target->view, target->page.c_str());
            }
            // Destroying the dialog also drops this handler, and the closure's notify below then
            // deletes the StoppedPageDialog, so it is not deleted by hand.
            gtk_widget_destroy(GTK_WIDGET(self));
        }),
        new StoppedPageDialog{this, window.label},
        [](gpointer data, GClosure*) { delete static_cast<StoppedPageDialog*>(data); }, GConnectFlags(0));
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

// TRUE stops GTK's default handling, which would destroy the window; FALSE lets it go on to
// "destroy" and so to forget().
int WindowSet::on_delete(GtkWidget* widget, void*, void* data) {
    const auto* window = static_cast<ShellWindow*>(data);
    return on_window_close_request(GTK_WINDOW(widget), window->label) ? TRUE : FALSE;
}

void WindowSet::on_destroy(GtkWidget* widget, void* data) { static_cast<WindowSet*>(data)->forget(widget); }

// The signal brings only the widget, so the entry is searched by it. The label goes first, while
// it->first is still valid, and exists() already says no while the entry is taken down.
void WindowSet::forget(GtkWidget* widget) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (GTK_WIDGET(it->second->window) != widget) continue;
        {
            std::lock_guard lock(labels_mutex_);
            labels_.erase(it->first);
        }
        // Nothing of the dying widgets may call into the entry any more.
        g_signal_handlers_disconnect_by_data(it->second->view, it->second.get());
        g_signal_handlers_disconnect_by_data(it->second->window, it->second.get());
        // Deletes the ShellWindow together with its PageBridge and makes the iterator invalid,
        // hence the return right after it.
        windows_.erase(it);
        return;
    }
}

void WindowSet::destroy_all() {
    // Each destroy removes its own entry through forget().
    while (!windows_.empty()) {
        // The first entry is looked up anew in each round, since forget() changes the map during
        // the destroy.
        GtkWidget* widget = GTK_WIDGET(windows_.begin()->second->window);
        gtk_widget_destroy(widget);
        // If the destroy did not lead to forget(), the same widget is still in front; it is erased
        // here, or the loop would not end.
        if (!windows_.empty() && GTK_WIDGET(windows_.begin()->second->window) == widget) windows_.erase(windows_.begin());
    }
}

}  // namespace tessel::shell
