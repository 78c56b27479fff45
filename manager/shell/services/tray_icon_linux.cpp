// The tray icon as a freedesktop StatusNotifierItem with a dbusmenu menu,
// over GDBus (GIO only). No maintained library serves both interfaces
// without pulling in GTK menus, so the two small interfaces are served here.

#include "services/tray_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "services/session_bus.hpp"
#include "services/tray_artwork.hpp"

namespace tessel::shell {
namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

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
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

GDBusNodeInfo* introspection() {
    // Parsed once and kept for the life of the process.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
    return info;
}

GBytes* bytes_of(std::span<const std::uint8_t> data) { return g_bytes_new_static(data.data(), data.size()); }

// The embedded PNG as an IconPixmap entry: ARGB32 in network byte order.
Result<GVariant*> decode_icon_pixmap(std::span<const std::uint8_t> png) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    if (loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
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
                const guchar* p = pixels + static_cast<std::size_t>(y) * stride + x * 4;
                std::uint8_t* q = &argb[(static_cast<std::size_t>(y) * width + x) * 4];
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
        return g_variant_ref_sink(g_variant_builder_end(&pixmaps));
    }
    std::string message = error ? error->message : "no PNG loader";
    if (error) g_error_free(error);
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
    try {
        f();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tray %s failed: %s\n", what, e.what());
    }
}

}  // namespace

std::string dbusmenu_label(std::string_view text) {
    std::string label;
    label.reserve(text.size());
    for (char c : text) {
        if (c == '_') label.push_back('_');
        label.push_back(c);
    }
    return label;
}

struct TrayIcon::Impl : std::enable_shared_from_this<Impl> {
    TrayIconSettings settings;
    GMainContext* context = nullptr;

    // Shared with the threads that post menus.
    std::mutex mutex;
    std::optional<TrayMenu> pending;
    GSource* post = nullptr;  // the posted source while one is due
    bool closed = false;

    // Main thread only.
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* connection = nullptr;
    guint item_registration = 0;
    guint menu_registration = 0;
    guint name_owner = 0;
    guint watcher_watch = 0;
    bool name_acquired = false;
    bool watcher_present = false;
    std::string bus_name;
    GVariant* icon_pixmap = nullptr;
    GBytes* running_dot = bytes_of(running_dot_png());
    GBytes* stopped_dot = bytes_of(stopped_dot_png());

    // The shown menu, its dbusmenu ids (0 is the root) and the revision that
    // LayoutUpdated announces.
    struct Node {
        const MenuEntry* entry = nullptr;  // nullptr for the root
        std::vector<std::int32_t> children;
    };
    TrayMenu menu;
    std::map<std::int32_t, Node> nodes;
    std::uint32_t revision = 0;
    // An entry keeps its dbusmenu id across menus, so that a click on a menu
    // that was replaced meanwhile reaches the same entry or none.
    std::map<std::string, std::int32_t> stable_ids;
    std::int32_t next_id = 1;

    ~Impl() {
        if (context) g_main_context_unref(context);
        g_object_unref(cancellable);
        if (icon_pixmap) g_variant_unref(icon_pixmap);
        g_bytes_unref(running_dot);
        g_bytes_unref(stopped_dot);
    }

    // A heap copy of the owner, handed to GLib as user data.
    gpointer user_data() { return new std::shared_ptr<Impl>(shared_from_this()); }
    static void free_user_data(gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); }
    static Impl& from(gpointer data) { return **static_cast<std::shared_ptr<Impl>*>(data); }

    void show(TrayMenu next) {
        menu = std::move(next);
        nodes.clear();
        std::map<std::string, int> seen;
        nodes[0].children = number(menu.entries, "", seen);
        ++revision;
        if (connection && menu_registration) {
            g_dbus_connection_emit_signal(connection, nullptr, menu_path, menu_interface, "LayoutUpdated",
                                          g_variant_new("(ui)", revision, 0), nullptr);
        }
    }

    std::vector<std::int32_t> number(const std::vector<MenuEntry>& entries, const std::string& parent,
                                     std::map<std::string, int>& seen) {
        std::vector<std::int32_t> ids;
        for (const auto& entry : entries) {
            std::string key = parent + "/" + std::to_string(static_cast<int>(entry.kind)) + ":" + entry.id + ":" + entry.text;
            const int seen_before = seen[key]++;
            key += '#';
            key += std::to_string(seen_before);
            auto [it, added] = stable_ids.try_emplace(key, next_id);
            if (added) ++next_id;
            const std::int32_t id = it->second;
            nodes[id].entry = &entry;
            ids.push_back(id);
            if (entry.kind == MenuEntryKind::submenu) {
                auto children = number(entry.children, key, seen);
                nodes[id].children = std::move(children);
            }
        }
        return ids;
    }

    GVariant* properties(const Node& node, const std::set<std::string>& wanted) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        const auto add = [&](const char* name, GVariant* value) {
            if (wanted.empty() || wanted.contains(name)) {
                g_variant_builder_add(&props, "{sv}", name, value);
            } else {
                g_variant_unref(g_variant_ref_sink(value));
            }
        };
        const MenuEntry* entry = node.entry;
        if (!entry || entry->kind == MenuEntryKind::submenu) add("children-display", g_variant_new_string("submenu"));
        if (entry && entry->kind == MenuEntryKind::separator) add("type", g_variant_new_string("separator"));
        if (entry && entry->kind != MenuEntryKind::separator) {
            add("label", g_variant_new_string(dbusmenu_label(valid_utf8(entry->text)).c_str()));
            add("enabled", g_variant_new_boolean(entry->enabled));
            if (entry->icon != MenuIcon::none) {
                add("icon-data", g_variant_new_from_bytes(G_VARIANT_TYPE("ay"),
                                                          entry->icon == MenuIcon::running ? running_dot : stopped_dot,
                                                          TRUE));
            }
        }
        return g_variant_builder_end(&props);
    }

    GVariant* layout(std::int32_t id, std::int32_t depth, const std::set<std::string>& wanted) {
        const Node& node = nodes.at(id);
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (depth != 0) {
            for (std::int32_t child : node.children) {
                g_variant_builder_add(&children, "v", layout(child, depth > 0 ? depth - 1 : -1, wanted));
            }
        }
        return g_variant_new("(i@a{sv}av)", id, properties(node, wanted), &children);
    }

    // The menu id of a clicked dbusmenu item, when it is an enabled item.
    std::optional<std::string> clicked_item(std::int32_t id) {
        const auto it = nodes.find(id);
        if (it == nodes.end() || !it->second.entry) return std::nullopt;
        const MenuEntry& entry = *it->second.entry;
        if (entry.kind != MenuEntryKind::item || !entry.enabled) return std::nullopt;
        return entry.id;
    }

    void menu_event(const std::string& menu_id) {
        if (settings.on_menu_event) guarded("menu event", [&] { settings.on_menu_event(menu_id); });
    }

    void icon_event(TrayButton button) {
        if (settings.on_icon_event) guarded("icon event", [&] { settings.on_icon_event(TrayIconEvent{button}); });
    }

    void register_with_watcher() {
        if (!connection || !name_acquired || !watcher_present) return;
        // Fire and forget: a watcher that refuses leaves no icon, no error.
        g_dbus_connection_call(connection, watcher_name, "/StatusNotifierWatcher", watcher_name,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

    void connected(GDBusConnection* bus) {
        if (closed || !bus) return;
        connection = G_DBUS_CONNECTION(g_object_ref(bus));
        const GDBusInterfaceVTable item_vtable{item_method, item_property, nullptr, {}};
        const GDBusInterfaceVTable menu_vtable{menu_method, menu_property, nullptr, {}};
        item_registration = g_dbus_connection_register_object(connection, item_path,
                                                              g_dbus_node_info_lookup_interface(introspection(), item_interface),
                                                              &item_vtable, user_data(), free_user_data, nullptr);
        menu_registration = g_dbus_connection_register_object(connection, menu_path,
                                                              g_dbus_node_info_lookup_interface(introspection(), menu_interface),
                                                              &menu_vtable, user_data(), free_user_data, nullptr);
        if (!item_registration || !menu_registration) return;
        static int counter = 0;
        bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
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
            if (closed) return;
            closed = true;
            pending.reset();
            due = std::exchange(post, nullptr);
        }
        if (due) {
            g_source_destroy(due);
            g_source_unref(due);
        }
        g_cancellable_cancel(cancellable);
        if (watcher_watch) g_bus_unwatch_name(std::exchange(watcher_watch, 0));
        if (name_owner) g_bus_unown_name(std::exchange(name_owner, 0));
        if (connection) {
            if (item_registration) g_dbus_connection_unregister_object(connection, std::exchange(item_registration, 0));
            if (menu_registration) g_dbus_connection_unregister_object(connection, std::exchange(menu_registration, 0));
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
        g_source_attach(post, context);
    }

    static gboolean on_post(gpointer data) {
        Impl& self = from(data);
        std::optional<TrayMenu> next;
        GSource* done = nullptr;
        {
            std::lock_guard lock(self.mutex);
            next = std::exchange(self.pending, std::nullopt);
            done = std::exchange(self.post, nullptr);
        }
        if (done) g_source_unref(done);
        if (next && !self.closed) self.show(std::move(*next));
        return G_SOURCE_REMOVE;
    }

    static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer data) {
        Impl& self = from(data);
        const std::string_view property = name;
        const auto empty_pixmaps = [] { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); };
        if (property == "Category") return g_variant_new_string("ApplicationStatus");
        if (property == "Id") return g_variant_new_string(valid_utf8(self.settings.id).c_str());
        if (property == "Title") return g_variant_new_string(valid_utf8(self.settings.tooltip).c_str());
        if (property == "Status") return g_variant_new_string("Active");
        if (property == "WindowId") return g_variant_new_int32(0);
        if (property == "Menu") return g_variant_new_object_path(menu_path);
        if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        // GDBus drops one reference of a value that is not floating.
        if (property == "IconPixmap") return g_variant_ref(self.icon_pixmap);
        if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return empty_pixmaps();
        if (property == "IconThemePath" || property == "IconName" || property == "OverlayIconName" ||
            property == "AttentionIconName" || property == "AttentionMovieName") {
            return g_variant_new_string("");
        }
        if (property == "ToolTip") {
            return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), valid_utf8(self.settings.tooltip).c_str(), "");
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
        return nullptr;
    }

    static void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        Impl& self = from(data);
        const std::string_view name = method;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (self.closed) return;
        if (name == "Activate") self.icon_event(TrayButton::left);
        if (name == "SecondaryActivate") self.icon_event(TrayButton::middle);
        // The host shows the exported menu itself; the click is still told.
        if (name == "ContextMenu") self.icon_event(TrayButton::right);
    }

    static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer) {
        const std::string_view property = name;
        if (property == "Version") return g_variant_new_uint32(3);
        if (property == "TextDirection") return g_variant_new_string("ltr");
        if (property == "Status") return g_variant_new_string("normal");
        if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
        return nullptr;
    }

    static std::set<std::string> names_of(GVariant* strings) {
        std::set<std::string> names;
        GVariantIter iter;
        g_variant_iter_init(&iter, strings);
        const gchar* name = nullptr;
        while (g_variant_iter_next(&iter, "&s", &name)) names.emplace(name);
        return names;
    }

    static void unknown_id(GDBusMethodInvocation* invocation, std::int32_t id) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Unknown menu id %d",
                                              id);
    }

    static void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        Impl& self = from(data);
        const std::string_view name = method;
        if (name == "GetLayout") {
            gint32 parent = 0, depth = 0;
            GVariant* wanted = nullptr;
            g_variant_get(parameters, "(ii@as)", &parent, &depth, &wanted);
            const auto names = names_of(wanted);
            g_variant_unref(wanted);
            if (!self.nodes.contains(parent)) return unknown_id(invocation, parent);
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u@(ia{sv}av))", self.revision, self.layout(parent, depth, names)));
        } else if (name == "GetGroupProperties") {
            GVariant* ids = nullptr;
            GVariant* wanted = nullptr;
            g_variant_get(parameters, "(@ai@as)", &ids, &wanted);
            const auto names = names_of(wanted);
            GVariantBuilder result;
            g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
            const auto add = [&](std::int32_t id, const Node& node) {
                g_variant_builder_add(&result, "(i@a{sv})", id, self.properties(node, names));
            };
            if (g_variant_n_children(ids) == 0) {
                for (const auto& [id, node] : self.nodes) add(id, node);
            } else {
                GVariantIter iter;
                g_variant_iter_init(&iter, ids);
                gint32 id = 0;
                while (g_variant_iter_next(&iter, "i", &id)) {
                    if (const auto it = self.nodes.find(id); it != self.nodes.end()) add(id, it->second);
                }
            }
            g_variant_unref(ids);
            g_variant_unref(wanted);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
        } else if (name == "GetProperty") {
            gint32 id = 0;
            const gchar* property = nullptr;
            g_variant_get(parameters, "(i&s)", &id, &property);
            const auto it = self.nodes.find(id);
            if (it == self.nodes.end()) return unknown_id(invocation, id);
            GVariant* props = g_variant_ref_sink(self.properties(it->second, {property}));
            GVariant* value = g_variant_lookup_value(props, property, nullptr);
            g_variant_unref(props);
            if (!value) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "No property %s on menu id %d", property, id);
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            g_variant_unref(value);
        } else if (name == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
            if (!self.nodes.contains(id)) return unknown_id(invocation, id);
            const bool clicked = std::string_view(event) == "clicked";
            const auto menu_id = clicked ? self.clicked_item(id) : std::nullopt;
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (menu_id && !self.closed) self.menu_event(*menu_id);
        } else if (name == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(parameters, "(a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            std::vector<std::string> clicked;
            gint32 id = 0;
            const gchar* event = nullptr;
            while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
                if (!self.nodes.contains(id)) {
                    g_variant_builder_add(&errors, "i", id);
                } else if (std::string_view(event) == "clicked") {
                    if (auto menu_id = self.clicked_item(id)) clicked.push_back(std::move(*menu_id));
                }
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
            for (const auto& menu_id : clicked) {
                if (!self.closed) self.menu_event(menu_id);
            }
        } else if (name == "AboutToShow") {
            gint32 id = 0;
            g_variant_get(parameters, "(i)", &id);
            if (!self.nodes.contains(id)) return unknown_id(invocation, id);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (name == "AboutToShowGroup") {
            GVariantIter* ids = nullptr;
            g_variant_get(parameters, "(ai)", &ids);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            gint32 id = 0;
            while (g_variant_iter_next(ids, "i", &id)) {
                if (!self.nodes.contains(id)) g_variant_builder_add(&errors, "i", id);
            }
            g_variant_iter_free(ids);
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                          g_variant_builder_end(&errors)));
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "No method %s", method);
        }
    }
};

Result<std::shared_ptr<TrayIcon>> TrayIcon::create(TrayIconSettings settings, TrayMenu menu) {
    auto pixmap = decode_icon_pixmap(tray_icon_png());
    if (!pixmap) return std::move(pixmap).error();
    auto impl = std::make_shared<Impl>();
    impl->settings = std::move(settings);
    impl->context = g_main_context_ref_thread_default();
    impl->icon_pixmap = *pixmap;
    impl->show(std::move(menu));
    connect_session_bus(impl->cancellable, [impl](GDBusConnection* bus) { impl->connected(bus); });
    return std::shared_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::TrayIcon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TrayIcon::~TrayIcon() { impl_->close(); }

void TrayIcon::set_menu(TrayMenu menu) { impl_->post_menu(std::move(menu)); }

void TrayIcon::close() { impl_->close(); }

}  // namespace tessel::shell
