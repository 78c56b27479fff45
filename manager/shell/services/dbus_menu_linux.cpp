// The com.canonical.dbusmenu interface over GDBus (GIO only), served from
// the plain TrayMenu. Each method of the interface is one row of a table.

#include "services/dbus_menu.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "services/session_bus.hpp"
#include "services/tray_artwork.hpp"

namespace tessel::shell {
namespace {

constexpr const char* menu_interface = "com.canonical.dbusmenu";

// GDBus checks incoming calls against this description before on_method runs, so the methods below
// can unpack their parameters without checking the types again. A signature changed here must be
// changed in the matching g_variant_get as well. All properties are read-only, which is why no
// setter is registered.
constexpr const char* introspection_xml = R"xml(<node>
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

GDBusInterfaceInfo* interface_info() {
    // Parsed once and kept for the life of the process.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
    // The result belongs to the static node info, so callers do not release it.
    return g_dbus_node_info_lookup_interface(info, menu_interface);
}

// The bytes are not copied: the data must live as long as the GBytes and every variant made from
// it.
GBytes* bytes_of(std::span<const std::uint8_t> data) { return g_bytes_new_static(data.data(), data.size()); }

// An empty result stands for "all properties", which is how properties() reads an empty set. The
// names are borrowed from the variant while iterating and copied into the set, so the variant may
// be released afterwards.
std::set<std::string> names_of(GVariant* strings) {
    std::set<std::string> names;
    GVariantIter iter;
    g_variant_iter_init(&iter, strings);
    const gchar* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) names.emplace(name);
    return names;
}

// Answers and thereby finishes the invocation; the caller must return without answering again.
void unknown_id(GDBusMethodInvocation* invocation, std::int32_t id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Unknown menu id %d", id);
}

}  // namespace

std::string dbusmenu_label(std::string_view text) {
    std::string label;
    label.reserve(text.size());
    for (char c : text) {
        // "my_server" becomes "my__server", which the host shows with one underscore and no
        // mnemonic.
        if (c == '_') label.push_back('_');
        label.push_back(c);
    }
    return label;
}

// Held by the DbusMenu and, while served, also by the GDBus registration. It refers to the
// connection, which in turn holds the registration, so this ring lasts until stop() breaks it.
struct DbusMenu::State {
    explicit State(std::function<void(const std::string&)> on_click) : clicked(std::move(on_click)) {}
    ~State() {
        g_bytes_unref(running_dot);
        g_bytes_unref(stopped_dot);
    }

    std::function<void(const std::string&)> clicked;
    GBytes* running_dot = bytes_of(running_dot_png());
    GBytes* stopped_dot = bytes_of(stopped_dot_png());

    // The shown menu, its dbusmenu ids (0 is the root) and the revision that
    // LayoutUpdated announces.
    struct Node {
        // Points into State::menu, so a node is valid only as long as that menu is neither
        // replaced nor changed.
        const MenuEntry* entry = nullptr;  // nullptr for the root
        std::vector<std::int32_t> children;
    };
    TrayMenu menu;
    // Empty until the first show(); from then on it holds the root and every entry of the shown
    // menu, and nothing of older menus.
    std::map<std::int32_t, Node> nodes;
    std::uint32_t revision = 0;
    // An entry keeps its dbusmenu id across menus, so that a click on a menu
    // that was replaced meanwhile reaches the same entry or none.
    std::map<std::string, std::int32_t> stable_ids;
    std::int32_t next_id = 1;

    GDBusConnection* connection = nullptr;
    std::string path;
    // Zero means not served. The connection is set exactly while this is not zero.
    guint registration = 0;

    void show(TrayMenu next) {
        // The menu is stored before it is numbered, because the nodes keep pointers to its
        // entries. Numbering the argument and moving it afterwards would tie them to the wrong
        // object.
        menu = std::move(next);
        nodes.clear();
        std::map<std::string, int> seen;
        nodes[0].children = number(menu.entries, "", seen);
        ++revision;
        // A menu shown before serve() only raises the revision; the host gets it with its first
        // GetLayout. Once served, the signal names parent 0, so the host fetches the whole tree
        // again.
        if (registration) {
            g_dbus_connection_emit_signal(connection, nullptr, path.c_str(), menu_interface, "LayoutUpdated",
                                          g_variant_new("(ui)", revision, 0), nullptr);
        }
    }

    std::vector<std::int32_t> number(const std::vector<MenuEntry>& entries, const std::string& parent,
                                     std::map<std::string, int>& seen) {
        std::vector<std::int32_t> ids;
        for (const auto& entry : entries) {
            // The key is made of the parent's key, the kind, the id and the text. A change of the
            // icon or the enabled state therefore keeps the dbusmenu id, while a changed text or a
            // move to another submenu gives a new one.
            std::string key = parent + "/" + std::to_string(static_cast<int>(entry.kind)) + ":" + entry.id + ":" + entry.text;
            // Twins under one parent are told apart by their order: the first gets "#0" and the
            // second "#1". Since the parent's key is part of the key, one shared map still counts
            // separately for each submenu.
            const int seen_before = seen[key]++;
            key += '#';
            key += std::to_string(seen_before);
            // If the first menu is A, B they get 1 and 2. A following menu B, C keeps 2 for B and
            // gives 3 to C, and id 1 is no longer in the nodes. Keys are not removed, so A gets 1
            // again when it comes back.
            auto [it, added] = stable_ids.try_emplace(key, next_id);
            if (added) ++next_id;
            const std::int32_t id = it->second;
            nodes[id].entry = &entry;
            ids.push_back(id);
            if (entry.kind == MenuEntryKind::submenu) {
                // The submenu's own key is the prefix for its children, so equal entries in two
                // submenus get different ids.
                auto children = number(entry.children, key, seen);
                nodes[id].children = std::move(children);
            }
        }
        return ids;
    }

    // Returns a floating a{sv} that the caller must put into another variant or sink.
    GVariant* properties(const Node& node, const std::set<std::string>& wanted) const {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        const auto add = [&](const char* name, GVariant* value) {
            if (wanted.empty() || wanted.contains(name)) {
                g_variant_builder_add(&props, "{sv}", name, value);
            } else {
                // A value that was not asked for is still floating; sinking it and then releasing
                // it frees it.
                g_variant_unref(g_variant_ref_sink(value));
            }
        };
        const MenuEntry* entry = node.entry;
        // The root has no entry but counts as a submenu, as its children are the top level of the
        // menu.
        if (!entry || entry->kind == MenuEntryKind::submenu) add("children-display", g_variant_new_string("submenu"));
        if (entry && entry->kind == MenuEntryKind::separator) add("type", g_variant_new_string("separator"));
        if (entry && entry->kind != MenuEntryKind::separator) {
            // GVariant strings must be valid UTF-8, so the text is repaired before the underscores
            // are doubled.
            add("label", g_variant_new_string(dbusmenu_label(valid_utf8(entry->text)).c_str()));
            add("enabled", g_variant_new_boolean(entry->enabled));
            if (entry->icon != MenuIcon::none) {
                // The variant shares the icon's bytes instead of copying them. TRUE skips GLib's
                // check of the data, which "ay" does not need, as any bytes are a valid value of
                // it.
                add("icon-data", g_variant_new_from_bytes(G_VARIANT_TYPE("ay"),
                                                          entry->icon == MenuIcon::running ? running_dot : stopped_dot,
                                                          TRUE));
            }
        }
        return g_variant_builder_end(&props);
    }

    GVariant* layout(std::int32_t id, std::int32_t depth, const std::set<std::string>& wanted) const {
        // The id must be in the nodes, or at() throws. get_layout checks the parent it is given,
        // and child ids come from number(), which adds a node for each.
        const Node& node = nodes.at(id);
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (depth != 0) {
            for (std::int32_t child : node.children) {
                // A positive depth counts down and a negative one stays at -1, meaning no limit.
                // For root, submenu and item, depth 1 gives the root and the submenu without its
                // item, and depth -1 gives all three. A submenu that is cut off still has
                // "children-display", so the host can tell that it opens.
                g_variant_builder_add(&children, "v", layout(child, depth > 0 ? depth - 1 : -1, wanted));
            }
        }
        return g_variant_new("(i@a{sv}av)", id, properties(node, wanted), &children);
    }

    // The menu id of a clicked dbusmenu item, when it is an enabled item.
    std::optional<std::string> clicked_item(std::int32_t id) const {
        const auto it = nodes.find(id);
        // The root and ids of replaced menus lead to no entry and so to no click.
        if (it == nodes.end() || !it->second.entry) return std::nullopt;
        const MenuEntry& entry = *it->second.entry;
        // The enabled state is checked again here, because the host may report a click on what it
        // drew before the item was disabled.
        if (entry.kind != MenuEntryKind::item || !entry.enabled) return std::nullopt;
        return entry.id;
    }

    // A heap copy of the owner, handed to GLib as user data.
    static gpointer user_data(const std::shared_ptr<State>& state) { return new std::shared_ptr<State>(state); }
    // GLib calls this once the registration is gone. Until then the copy keeps the State alive,
    // even if the DbusMenu has already been destroyed.
    static void free_user_data(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }
    static State& from(gpointer data) { return **static_cast<std::shared_ptr<State>*>(data); }
};

namespace {

using State = DbusMenu::State;

// --- the methods, one row each ---

void get_layout(State& menu, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 parent = 0, depth = 0;
    GVariant* wanted = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &wanted);
    const auto names = names_of(wanted);
    g_variant_unref(wanted);
    // After this check layout() can rely on the id. The revision goes out with the layout, so the
    // host can match it to a LayoutUpdated signal.
    if (!menu.nodes.contains(parent)) return unknown_id(invocation, parent);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", menu.revision, menu.layout(parent, depth, names)));
}

void get_group_properties(State& menu, GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* ids = nullptr;
    GVariant* wanted = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &wanted);
    const auto names = names_of(wanted);
    GVariantBuilder result;
    g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
    const auto add = [&](std::int32_t id, const State::Node& node) {
        g_variant_builder_add(&result, "(i@a{sv})", id, menu.properties(node, names));
    };
    // An empty id list asks for every node, the root included. In a given list unknown ids are
    // left out of the answer, since this method has no place to report them.
    if (g_variant_n_children(ids) == 0) {
        for (const auto& [id, node] : menu.nodes) add(id, node);
    } else {
        GVariantIter iter;
        g_variant_iter_init(&iter, ids);
        gint32 id = 0;
        while (g_variant_iter_next(&iter, "i", &id)) {
            if (const auto it = menu.nodes.find(id); it != menu.nodes.end()) add(id, it->second);
        }
    }
    g_variant_unref(ids);
    g_variant_unref(wanted);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
}

void get_property(State& menu, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    const auto it = menu.nodes.find(id);
    if (it == menu.nodes.end()) return unknown_id(invocation, id);
    // Asking for one name builds a dictionary with one entry or none, so the rules for which item
    // has which property stay in properties().
    GVariant* props = g_variant_ref_sink(menu.properties(it->second, {property}));
    GVariant* value = g_variant_lookup_value(props, property, nullptr);
    // The lookup returned its own reference, so the value outlives the dictionary.
    g_variant_unref(props);
    if (!value) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "No property %s on menu id %d", property, id);
        return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
}

void event(State& menu, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!menu.nodes.contains(id)) return unknown_id(invocation, id);
    const bool clicked = std::string_view(event) == "clicked";
    // The id is copied out before the answer: answering gives up the invocation, whose parameters
    // hold the event name, and the handler may replace the menu that holds the entry. Events other
    // than "clicked" are accepted and do nothing.
    const auto menu_id = clicked ? menu.clicked_item(id) : std::nullopt;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (menu_id) menu.clicked(*menu_id);
}

void event_group(State& menu, GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // The clicks are gathered first and run after the answer. A handler may call show(), which
    // would change the nodes while the remaining events were still being looked up.
    std::vector<std::string> clicked;
    gint32 id = 0;
    const gchar* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (!menu.nodes.contains(id)) {
            // A bad id does not fail the group: for the ids 1, 99, 2 with 99 unknown, the answer
            // lists 99 and the clicks on 1 and 2 still count.
            g_variant_builder_add(&errors, "i", id);
        } else if (std::string_view(event) == "clicked") {
            if (auto menu_id = menu.clicked_item(id)) clicked.push_back(std::move(*menu_id));
        }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (const auto& menu_id : clicked) menu.clicked(menu_id);
}

void about_to_show(State& menu, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (!menu.nodes.contains(id)) return unknown_id(invocation, id);
    // FALSE because show() has already announced each change; nothing is built at the moment a
    // menu opens.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
}

void about_to_show_group(State& menu, GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
        if (!menu.nodes.contains(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), g_variant_builder_end(&errors)));
}

// Each run function must answer the invocation exactly once, on its error paths too, or the host
// waits until its call times out.
struct Method {
    std::string_view name;
    void (*run)(State&, GVariant* parameters, GDBusMethodInvocation* invocation);
};

constexpr auto methods = std::to_array<Method>({
    {"AboutToShow", &about_to_show},
    {"AboutToShowGroup", &about_to_show_group},
    {"Event", &event},
    {"EventGroup", &event_group},
    {"GetGroupProperties", &get_group_properties},
    {"GetLayout", &get_layout},
    {"GetProperty", &get_property},
});

struct Property {
    std::string_view name;
    GVariant* (*value)();
};

// The values are constant while the menu is served, so no change signal is needed. Each call makes
// a new floating variant, which GDBus takes over.
constexpr auto properties = std::to_array<Property>({
    {"IconThemePath", [] { return g_variant_new_strv(nullptr, 0); }},
    {"Status", [] { return g_variant_new_string("normal"); }},
    {"TextDirection", [] { return g_variant_new_string("ltr"); }},
    {"Version", [] { return g_variant_new_uint32(3); }},
});

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
    for (const auto& method : methods) {
        if (method.name == name) return method.run(State::from(data), parameters, invocation);
    }
    // Reached only by a method that the XML describes and the table lacks, since GDBus itself
    // turns down names outside the XML.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s", name);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                      gpointer) {
    for (const auto& property : properties) {
        if (property.name == name) return property.value();
    }
    // GDBus expects an error to be set whenever the getter returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
}

}  // namespace

DbusMenu::DbusMenu(std::function<void(const std::string&)> clicked)
    : state_(std::make_shared<State>(std::move(clicked))) {}

DbusMenu::~DbusMenu() { stop(); }

void DbusMenu::show(TrayMenu menu) { state_->show(std::move(menu)); }

bool DbusMenu::serve(GDBusConnection* connection, const char* path) {
    // Ends an earlier registration first, so that one State is served at one path at most and the
    // old connection is released.
    stop();
    // A local is enough here, as GDBus copies the table when it registers the object.
    const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
    const guint registration = g_dbus_connection_register_object(
        connection, path, interface_info(), &vtable, State::user_data(state_),
        State::free_user_data, nullptr);
    if (!registration) return false;
    // The fields are set only after success, so after a failed serve() the menu counts as not
    // served and stop() does nothing. The path is kept because show() needs it for its signal.
    state_->connection = G_DBUS_CONNECTION(g_object_ref(connection));
    state_->path = path;
    state_->registration = registration;
    return true;
}

void DbusMenu::stop() {
    State& state = *state_;
    // Makes repeated calls harmless, such as the one from the destructor after an explicit stop().
    if (!state.registration) return;
    // The registration is removed while the connection is still referenced. The menu, its ids and
    // the revision stay, so a later serve() continues with them.
    g_dbus_connection_unregister_object(state.connection, std::exchange(state.registration, 0));
    g_object_unref(std::exchange(state.connection, nullptr));
}

}  // namespace tessel::shell
