// The tray icon as a freedesktop StatusNotifierItem over GDBus (GIO only),
// its menu served by DbusMenu. No maintained library serves both interfaces
// without pulling in GTK menus, so the two small interfaces are served here.

#include "services/tray_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include "services/dbus_menu.hpp"
#include "services/session_bus.hpp"
#include "services/tray_artwork.hpp"

namespace tessel::shell {
namespace {

// Puts a tray icon on the session bus: create() decodes the embedded picture, stores the first
// menu and asks for a connection, and connected() then exports the item and its menu, takes a bus
// name and watches for the watcher. Property reads and clicks arrive from GDBus on the main thread
// and are answered from two tables. Menus may come from other threads: post_menu() leaves them
// under a mutex, and an idle source carries the newest one to the main thread. The state lives in
// a shared Impl which GLib's callbacks keep alive, so close() has to undo the registrations before
// it can be freed.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls and property reads against this description before it calls
// item_method or item_property. A name added here also needs its row in item_properties or clicks,
// with a value of the type declared here.
constexpr const char* introspection_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* interface_info() {
    // Parsed once and kept for the life of the process.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
    // The result is borrowed from the node info, so callers must not unref it, and the node info
    // must stay alive while the interface is exported.
    return g_dbus_node_info_lookup_interface(info, item_interface);
}

// The embedded PNG as an IconPixmap entry: ARGB32 in network byte order.
Result<GVariant*> decode_icon_pixmap(std::span<const std::uint8_t> png) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    // The steps stop at the first failure, and a null loader skips them all. The picture counts as
    // complete only after a successful close, which is when the loader reports truncated data.
    if (loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
        // The pixbuf belongs to the loader, so the pixels are copied out before the loader is
        // released.
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
        const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
        if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels != 4) {
            g_object_unref(loader);
            return Error("the tray picture is not 8-bit RGBA");
        }
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        std::vector<std::uint8_t> argb(static_cast<std::size_t>(width) * height * 4);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Source rows are stride bytes apart, which may be more than width * 4, while the
                // target rows are packed without padding.
                const guchar* p = pixels + static_cast<std::size_t>(y) * stride + x * 4;
                std::uint8_t* q = &argb[(static_cast<std::size_t>(y) * width + x) * 4];
                // Alpha moves from last to first: an RGBA pixel 61, 58, 158, 255 becomes the bytes
                // 255, 61, 58, 158. Writing single bytes gives network order on any machine.
                q[0] = p[3];
                q[1] = p[0];
                q[2] = p[1];
                q[3] = p[2];
            }
        }
        g_object_unref(loader);
        GVariantBuilder pixmaps;
        g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
        g_variant_builder_add(&pixmaps, "(ii@ay)", width, height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
        // Sinking turns the floating value into a full reference that the caller owns. It has to
        // outlive many property reads, so it may not stay floating, or the first read would
        // consume it.
        return g_variant_ref_sink(g_variant_builder_end(&pixmaps));
    }
    // The text is copied before the error that owns it is freed. With no error set, a fixed text
    // takes its place.
    std::string message = error ? error->message : "no PNG loader";
    if (error) g_error_free(error);
    // gdk-pixbuf wants a loader closed before its last reference goes. The result of this close is
    // ignored, as the message to report is already taken.
    if (loader) {
        (void)gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
    return Error("the tray picture cannot be decoded: " + message);
}

// Runs an application callback at a boundary with C code, which no
// exception may cross.
template <class F>
void guarded(const char* what, F&& f) {
    // An exception derived from std::exception ends here: it goes to stderr and the event counts
    // as handled, so the next click is served as usual.
    try {
        f();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tray %s failed: %s\n", what, e.what());
    }
}

}  // namespace

// Must be owned by a shared_ptr before user_data() is called, since shared_from_this() needs an
// owner. Each GLib registration holds its own copy of that owner until GLib frees it.
struct TrayIcon::Impl : std::enable_shared_from_this<Impl> {
    TrayIconSettings settings;
    GMainContext* context = nullptr;

    // Shared with the threads that post menus.
    std::mutex mutex;
    // Holds at most one menu, the newest. If A, B and C are posted before the main loop runs, only
    // C is shown.
    std::optional<TrayMenu> pending;
    // Our own reference, besides the one the context holds. Whoever takes the pointer out under
    // the mutex, on_post() or close(), must unref it.
    GSource* post = nullptr;  // the posted source while one is due
    // Written only by close(), on the main thread and under the mutex. Other threads must
    // therefore read it under the mutex, while the main thread may read it without.
    bool closed = false;

    // Main thread only.
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* connection = nullptr;
    // For this and the two ids below, zero means nothing is registered, which lets close() undo a
    // set-up that stopped halfway.
    guint item_registration = 0;
    guint name_owner = 0;
    guint watcher_watch = 0;
    bool name_acquired = false;
    bool watcher_present = false;
    std::string bus_name;
    GVariant* icon_pixmap = nullptr;
    std::optional<DbusMenu> menu;

    // Frees only what exists from creation on. The connection and the registrations are released
    // by close(), which must have run before.
    ~Impl() {
        if (context) g_main_context_unref(context);
        g_object_unref(cancellable);
        if (icon_pixmap) g_variant_unref(icon_pixmap);
    }

    // A heap copy of the owner, handed to GLib as user data.
    gpointer user_data() { return new std::shared_ptr<Impl>(shared_from_this()); }
    static void free_user_data(gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); }
    // The reference is valid only as long as the registration that owns this copy; keep no pointer
    // to it beyond the callback.
    static Impl& from(gpointer data) { return **static_cast<std::shared_ptr<Impl>*>(data); }

    void menu_event(const std::string& menu_id) {
        if (closed || !settings.on_menu_event) return;
        guarded("menu event", [&] { settings.on_menu_event(menu_id); });
    }

    // Does not look at closed itself; item_method() has checked it before calling.
    void icon_event(TrayButton button) {
        if (settings.on_icon_event) guarded("icon event", [&] { settings.on_icon_event(TrayIconEvent{button}); });
    }

    void register_with_watcher() {
        // Called both when the name is acquired and when the watcher appears, as either may come
        // first. The first of the two calls returns here and the second one registers. A watcher
        // that restarts clears and sets its flag again, so the icon is registered anew.
        if (!connection || !name_acquired || !watcher_present) return;
        // Fire and forget: a watcher that refuses leaves no icon, no error.
        g_dbus_connection_call(connection, watcher_name, "/StatusNotifierWatcher", watcher_name,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

    void connected(GDBusConnection* bus) {
        // The bus can arrive after close(), and nothing may be exported then. A null bus means
        // there is no session bus, so the icon simply stays absent.
        if (closed || !bus) return;
        connection = G_DBUS_CONNECTION(g_object_ref(bus));
        // A local is enough, because GDBus copies the table on registration.
        const GDBusInterfaceVTable item_vtable{item_method, item_property, nullptr, {}};
        item_registration = g_dbus_connection_register_object(connection, item_path, interface_info(), &item_vtable,
                                                              user_data(), free_user_data, nullptr);
        // Item and menu are exported before the name is requested, so a host that learns of the
        // name finds both objects in place. On failure the connection is kept for close() to
        // release.
        if (!item_registration || !menu->serve(connection, menu_path)) return;
        static int counter = 0;
        // Unique per process and per icon: the first icon of process 4321 gets
        // org.kde.StatusNotifierItem-4321-1, the second ends in -2. The counter needs no lock, as
        // this runs on the main thread only.
        bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        // Does not queue for a taken name. The name and the watch each get their own user_data()
        // copy, since each frees its own.
        name_owner = g_bus_own_name_on_connection(
            connection, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection*, const gchar*, gpointer data) {
                Impl& self = from(data);
                self.name_acquired = true;
                self.register_with_watcher();
            },
            [](GDBusConnection*, const gchar*, gpointer data) { from(data).name_acquired = false; }, user_data(),
            free_user_data);
        watcher_watch = g_bus_watch_name_on_connection(
            connection, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                Impl& self = from(data);
                self.watcher_present = true;
                self.register_with_watcher();
            },
            [](GDBusConnection*, const gchar*, gpointer data) { from(data).watcher_present = false; }, user_data(),
            free_user_data);
    }

    void close() {
        GSource* due = nullptr;
        {
            std::lock_guard lock(mutex);
            // A second call ends here, so an explicit close() followed by the destructor is fine.
            if (closed) return;
            closed = true;
            pending.reset();
            // With closed set and the source taken under one lock, no other thread can post a
            // further source after this block.
            due = std::exchange(post, nullptr);
        }
        // Destroying the source keeps on_post() from running and frees its copy of the owner, done
        // here without holding the mutex. The unref then gives up our own reference.
        if (due) {
            g_source_destroy(due);
            g_source_unref(due);
        }
        // Gives up a connection attempt still under way; should the bus arrive all the same,
        // connected() sees closed and ignores it.
        g_cancellable_cancel(cancellable);
        // Undoes connected() from the end: first the watch, so no new watcher triggers a
        // registration, then the name, then the objects, and last the connection they all need.
        if (watcher_watch) g_bus_unwatch_name(std::exchange(watcher_watch, 0));
        if (name_owner) g_bus_unown_name(std::exchange(name_owner, 0));
        if (connection) {
            // menu->stop() below also runs when registering the item failed and the menu was never
            // served, so it has to accept that state.
            if (item_registration) g_dbus_connection_unregister_object(connection, std::exchange(item_registration, 0));
            menu->stop();
            g_object_unref(std::exchange(connection, nullptr));
        }
    }

    void post_menu(TrayMenu next) {
        std::lock_guard lock(mutex);
        if (closed) return;
        pending = std::move(next);
        if (post) return;  // the due source shows the newest menu
        // Attached under the lock, so that close() finds it attached. GLib
        // never holds the context's lock while calling back into this
        // object, so the order of the two locks is fixed.
        post = g_idle_source_new();
        g_source_set_callback(post, on_post, user_data(), free_user_data);
        // The context takes a reference of its own, so post remains ours to unref. This also wakes
        // the main loop if it is waiting in another thread.
        g_source_attach(post, context);
    }

    static gboolean on_post(gpointer data) {
        Impl& self = from(data);
        std::optional<TrayMenu> next;
        GSource* done = nullptr;
        {
            std::lock_guard lock(self.mutex);
            next = std::exchange(self.pending, std::nullopt);
            // Cleared together with pending, so a menu posted from now on gets a new source and is
            // not lost while this one is being shown.
            done = std::exchange(self.post, nullptr);
        }
        if (done) g_source_unref(done);
        // Runs without the mutex, so threads posting menus do not wait while this one is built.
        // Reading closed is fine here on the main thread.
        if (next && !self.closed) self.menu->show(std::move(*next));
        return G_SOURCE_REMOVE;
    }

    static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer data);
    static void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant*, GDBusMethodInvocation* invocation, gpointer data);
};

namespace {

// --- the item's properties and methods, one row each ---

using Impl = TrayIcon::Impl;

// Returns a new floating value on each call, which GDBus or the enclosing g_variant_new() takes
// over.
GVariant* no_pixmaps(const Impl&) { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }
GVariant* no_text(const Impl&) { return g_variant_new_string(""); }

// A plain function pointer, so that captureless lambdas fit and the table can be constexpr. All
// state comes in through the Impl argument.
struct Property {
    std::string_view name;
    GVariant* (*value)(const Impl&);
};

// Texts from the settings pass through valid_utf8() because g_variant_new_string() accepts nothing
// but UTF-8.
constexpr auto item_properties = std::to_array<Property>({
    {"AttentionIconName", &no_text},
    {"AttentionIconPixmap", &no_pixmaps},
    {"AttentionMovieName", &no_text},
    {"Category", [](const Impl&) { return g_variant_new_string("ApplicationStatus"); }},
    {"IconName", &no_text},
    // GDBus drops one reference of a value that is not floating.
    {"IconPixmap", [](const Impl& self) { return g_variant_ref(self.icon_pixmap); }},
    {"IconThemePath", &no_text},
    {"Id", [](const Impl& self) { return g_variant_new_string(valid_utf8(self.settings.id).c_str()); }},
    {"ItemIsMenu", [](const Impl&) { return g_variant_new_boolean(FALSE); }},
    {"Menu", [](const Impl&) { return g_variant_new_object_path(menu_path); }},
    {"OverlayIconName", &no_text},
    {"OverlayIconPixmap", &no_pixmaps},
    {"Status", [](const Impl&) { return g_variant_new_string("Active"); }},
    {"Title", [](const Impl& self) { return g_variant_new_string(valid_utf8(self.settings.tooltip).c_str()); }},
    {"ToolTip",
     [](const Impl& self) {
         // The @ hands over the finished pixmap array as it is and consumes its floating
         // reference.
         return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(self), valid_utf8(self.settings.tooltip).c_str(), "");
     }},
    {"WindowId", [](const Impl&) { return g_variant_new_int32(0); }},
});

// The clicks on the icon. The host shows the exported menu itself on
// ContextMenu; the click is still told. Scroll does nothing.
struct Click {
    std::string_view method;
    TrayButton button;
};

// Scroll has no row, so item_method() answers it and reports nothing.
constexpr auto clicks = std::to_array<Click>({
    {"Activate", TrayButton::left},
    {"ContextMenu", TrayButton::right},
    {"SecondaryActivate", TrayButton::middle},
});

}  // namespace

GVariant* TrayIcon::Impl::item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                        GError** error, gpointer data) {
    for (const auto& property : item_properties) {
        if (property.name == name) return property.value(from(data));
    }
    // A null return must come with an error set, which GDBus sends to the caller.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
}

void TrayIcon::Impl::item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                 GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    Impl& self = from(data);
    // Answered before the application's callback runs, so a slow or failing callback neither
    // delays nor loses the reply. This call consumes the invocation, which must not be used
    // afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self.closed) return;
    for (const auto& click : clicks) {
        if (click.method == method) self.icon_event(click.button);
    }
}

Result<std::shared_ptr<TrayIcon>> TrayIcon::create(TrayIconSettings settings, TrayMenu menu) {
    auto pixmap = decode_icon_pixmap(tray_icon_png());
    if (!pixmap) return std::move(pixmap).error();
    auto impl = std::make_shared<Impl>();
    impl->settings = std::move(settings);
    // Remembered here because set_menu() may run on a thread with another default context, yet its
    // source must be attached to this one.
    impl->context = g_main_context_ref_thread_default();
    // Takes over the reference from decode_icon_pixmap(); ~Impl drops it.
    impl->icon_pixmap = *pixmap;
    // The menu's clicks reach the item while it lives.
    impl->menu.emplace([weak = std::weak_ptr<Impl>(impl)](const std::string& menu_id) {
        if (auto self = weak.lock()) self->menu_event(menu_id);
    });
    // The first menu is set before connecting, so the menu has its content by the time it is
    // served.
    impl->menu->show(std::move(menu));
    // The callback holds a strong pointer, so Impl survives until the attempt is over even if the
    // TrayIcon is destroyed first.
    connect_session_bus(impl->cancellable, [impl](GDBusConnection* bus) { impl->connected(bus); });
    // Uses new because the constructor is private and out of reach for std::make_shared.
    return std::shared_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::TrayIcon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Dropping impl_ alone would not remove the icon, since the copies held by GLib keep Impl alive
// until close() releases them.
TrayIcon::~TrayIcon() { impl_->close(); }

void TrayIcon::set_menu(TrayMenu menu) { impl_->post_menu(std::move(menu)); }

void TrayIcon::close() { impl_->close(); }

}  // namespace tessel::shell
