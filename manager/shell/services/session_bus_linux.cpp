/*
 * Fetches the shared session bus asynchronously through GIO, handing the result to a caller's
 * callback, and separately repairs text for use in D-Bus strings.
 */
#include "services/session_bus.hpp"

#include <memory>

namespace tessel::shell {

void connect_session_bus(GCancellable* cancellable, std::function<void(GDBusConnection*)> ready) {
    using Ready = std::function<void(GDBusConnection*)>;
    g_bus_get(
        G_BUS_TYPE_SESSION, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            // Takes back the heap copy made for the user data pointer, so both the failure and
            // success paths free it.
            std::unique_ptr<Ready> callback(static_cast<Ready*>(data));
            GError* error = nullptr;
            GDBusConnection* connection = g_bus_get_finish(result, &error);
            if (!connection) {
                g_error_free(error);
                (*callback)(nullptr);
                return;
            }
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            (*callback)(connection);
            g_object_unref(connection);
        },
        new Ready(std::move(ready)));
}

std::string valid_utf8(std::string_view text) {
    // The length is passed because a string_view need not end in a null byte. Invalid bytes become
    // U+FFFD, so "a\xFFb" grows from 3 bytes to 5.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(valid);
    g_free(valid);
    return result;
}

}  // namespace tessel::shell
