// The desktop's default handlers through GIO: it finds the handler from the
// shared MIME database and the user's choices, and starts it with an
// argument vector.

#include <gio/gio.h>

#include <memory>
#include <string>

#include "services/opener.hpp"

namespace tessel::shell::services {
namespace {

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
struct GUnref {
    void operator()(void* p) const { g_object_unref(p); }
};

Status launch(const char* uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return success();
    Error failure(error != nullptr ? error->message : "cannot open " + std::string(uri));
    g_clear_error(&error);
    return failure;
}

std::string file_uri(const std::filesystem::path& path) {
    std::unique_ptr<GFile, GUnref> file(g_file_new_for_path(path.c_str()));
    std::unique_ptr<char, GFree> uri(g_file_get_uri(file.get()));
    return uri.get();
}

}  // namespace

Status open_url(std::string_view url) { return launch(std::string(url).c_str()); }

Status open_path(const std::filesystem::path& path) { return launch(file_uri(path).c_str()); }

Status reveal_item(const std::filesystem::path& path) {
    // The file manager's own interface selects the item; without it (no
    // session bus, no such file manager) the folder opens.
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, GUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    g_clear_error(&error);
    if (bus) {
        const std::string uri = file_uri(path);
        const char* uris[] = {uri.c_str(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
        g_clear_error(&error);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return success();
        }
    }
    return open_path(path.parent_path().empty() ? path : path.parent_path());
}

}  // namespace tessel::shell::services
