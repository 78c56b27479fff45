/*
 * Sends desktop notifications over the session bus in two asynchronous steps: it asks the service
 * for its capabilities, then calls Notify with the body escaped or plain. The connection is made
 * in the background, and a mutex-guarded state decides whether a notification is queued, sent or
 * dropped. Texts asked for on any thread are copied into an Outgoing, which travels through the
 * main context to the answer's callback and owns all it needs. Closing changes the state and
 * cancels what is still pending. The waiting variant, notify_now(), uses the same helpers with
 * synchronous calls and no shared state.
 */
#include "services/notifier.hpp"

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "services/session_bus.hpp"

namespace tessel::shell {

// The mutex guards state, connection and waiting. The sender, the cancellable and the context are
// set before the object is shared and not changed afterwards, so they are read without it.
struct Notifier::Impl {
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";
    static constexpr const char* interface = "org.freedesktop.Notifications";

    // connecting turns into connected or no_bus once; close() leads to closed from any state, and
    // nothing leads out of it.
    enum class State { connecting, connected, no_bus, closed };

    Sender sender;
    GCancellable* cancellable = g_cancellable_new();
    // Taken when the Impl is made, so the thread that calls create() decides where the answers
    // arrive.
    GMainContext* context = g_main_context_ref_thread_default();

    std::mutex mutex;
    State state = State::connecting;
    GDBusConnection* connection = nullptr;
    // Asked for while connecting; bounded, the rest is dropped.
    std::vector<std::pair<std::string, std::string>> waiting;
    // While the bus is being reached the first 16 are kept and a 17th is dropped.
    static constexpr std::size_t max_waiting = 16;

    ~Impl() {
        if (connection) g_object_unref(connection);
        g_object_unref(cancellable);
        g_main_context_unref(context);
    }

    // One notification on its way: the service is asked first whether it
    // reads the body as markup, so that a server's name such as "<b>a & b"
    // is shown as written (escaped for such a service, as it is otherwise).
    struct Outgoing {
        // Both references are owned and released by the destructor, so whoever fills this in must
        // add its own.
        GDBusConnection* bus;
        GCancellable* cancellable;
        std::string app_name, desktop_entry, icon, title, body;
        ~Outgoing() {
            g_object_unref(bus);
            g_object_unref(cancellable);
        }
    };

    // The question goes out from the notifier's own main context, where its
    // answer then arrives, whichever thread asked.
    void send(GDBusConnection* bus, const std::string& title, const std::string& body) const {
        using Holder = std::unique_ptr<Outgoing>;
        // The holder owns the Outgoing until the callback takes it out. If the context goes away
        // before the callback runs, deleting the holder frees the Outgoing too; otherwise it
        // deletes an empty pointer.
        auto* holder = new Holder(new Outgoing{G_DBUS_CONNECTION(g_object_ref(bus)),
                                               G_CANCELLABLE(g_object_ref(cancellable)), valid_utf8(sender.app_name),
                                               valid_utf8(sender.desktop_entry), valid_utf8(sender.icon),
                                               valid_utf8(title), valid_utf8(body)});
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                Outgoing* outgoing = static_cast<Holder*>(data)->release();
                // With the reply type given, an answer of another shape arrives as an error, so
                // reads_markup() can unpack a reply unchecked.
                g_dbus_connection_call(outgoing->bus, service, path, interface, "GetCapabilities", nullptr,
                                       G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, outgoing->cancellable,
                                       &Impl::capabilities_known, outgoing);
                return G_SOURCE_REMOVE;
            },
            holder, [](gpointer data) { delete static_cast<Holder*>(data); });
    }

    // Whether the answer to GetCapabilities (taken) lists body markup. A
    // service that cannot say gets plain text, which is what one without
    // markup shows as written.
    static bool reads_markup(GVariant* reply, GError* error) {
        // Exactly one of reply and error is set, and it is released here; the caller must not use
        // either afterwards.
        bool markup = false;
        if (reply) {
            GVariantIter* capabilities = nullptr;
            g_variant_get(reply, "(as)", &capabilities);
            const gchar* capability = nullptr;
            while (g_variant_iter_loop(capabilities, "&s", &capability)) {
                if (std::string_view(capability) == "body-markup") markup = true;
            }
            g_variant_iter_free(capabilities);
            g_variant_unref(reply);
        } else {
            g_error_free(error);
        }
        return markup;
    }

    // The arguments of Notify (floating).
    static GVariant* notify_arguments(const Outgoing& outgoing, bool markup) {
        std::string body = outgoing.body;
        // For a service with markup "<b>a & b" is sent as "&lt;b&gt;a &amp; b" and shown as
        // written. The title is not escaped, as the capability concerns the body alone.
        if (markup) {
            gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
            body = escaped;
            g_free(escaped);
        }
        GVariantBuilder actions, hints;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        if (!outgoing.desktop_entry.empty()) {
            g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(outgoing.desktop_entry.c_str()));
        }
        // The 0 asks for a new notification instead of replacing one, and the -1 leaves the
        // timeout to the service. Both builders are used up by this call.
        return g_variant_new("(susssasa{sv}i)", outgoing.app_name.c_str(), 0u, outgoing.icon.c_str(),
                             outgoing.title.c_str(), body.c_str(), &actions, &hints, -1);
    }

    static void capabilities_known(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Outgoing> outgoing(static_cast<Outgoing*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(outgoing->bus, result, &error);
        // Comes before the check for cancelling, because it also frees the reply or the error.
        const bool markup = reads_markup(reply, error);
        // Cancelling makes the question fail, which would otherwise count as "no markup" and still
        // send the notification after close().
        if (g_cancellable_is_cancelled(outgoing->cancellable)) return;
        // No reply is awaited: a missing service costs nothing.
        g_dbus_connection_call(outgoing->bus, service, path, interface, "Notify", notify_arguments(*outgoing, markup),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

    void connected(GDBusConnection* bus) {
        std::vector<std::pair<std::string, std::string>> due;
        {
            std::lock_guard lock(mutex);
            // close() may have come first; then the connection is not kept.
            if (state != State::connecting) return;
            if (!bus) {
                state = State::no_bus;
                waiting.clear();
                return;
            }
            state = State::connected;
            connection = G_DBUS_CONNECTION(g_object_ref(bus));
            // The queue is taken under the lock but sent after it, since send() may run its
            // callback at once on this thread.
            due = std::exchange(waiting, {});
        }
        for (const auto& [title, body] : due) send(bus, title, body);
    }
};

std::shared_ptr<Notifier> Notifier::create(Sender sender) {
    auto impl = std::make_shared<Impl>();
    impl->sender = std::move(sender);
    // The callback shares the Impl, so an answer that comes after the Notifier is gone still finds
    // it, in the closed state. The sender is set before this because queued notifications read it.
    connect_session_bus(impl->cancellable, [impl](GDBusConnection* bus) { impl->connected(bus); });
    return std::shared_ptr<Notifier>(new Notifier(std::move(impl)));
}

Notifier::Notifier(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Notifier::~Notifier() { close(); }

void Notifier::notify(std::string_view title, std::string_view body) {
    GDBusConnection* bus = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        switch (impl_->state) {
            case Impl::State::connecting:
                if (impl_->waiting.size() < Impl::max_waiting) impl_->waiting.emplace_back(title, body);
                return;
            case Impl::State::connected:
                // A reference of its own keeps the connection usable after the lock is released.
                bus = G_DBUS_CONNECTION(g_object_ref(impl_->connection));
                break;
            case Impl::State::no_bus:
            case Impl::State::closed:
                return;
        }
    }
    impl_->send(bus, std::string(title), std::string(body));
    g_object_unref(bus);
}

bool Notifier::notify_now(const Sender& sender, std::string_view title, std::string_view body) {
    constexpr int timeout_ms = 3000;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_error_free(error);
        return false;
    }
    // A connection from g_bus_get_sync ends the process by default when the bus closes it.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    GCancellable* cancellable = g_cancellable_new();
    // The cancellable is never triggered here; it is only there because Outgoing releases one.
    const Impl::Outgoing outgoing{G_DBUS_CONNECTION(g_object_ref(bus)), G_CANCELLABLE(g_object_ref(cancellable)),
                                  valid_utf8(sender.app_name), valid_utf8(sender.desktop_entry), valid_utf8(sender.icon),
                                  valid_utf8(title), valid_utf8(body)};
    GVariant* capabilities = g_dbus_connection_call_sync(bus, Impl::service, Impl::path, Impl::interface, "GetCapabilities",
                                                         nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                                         nullptr, &error);
    const bool markup = Impl::reads_markup(capabilities, error);
    // reads_markup() has freed the error, and the next call needs the pointer to be null. If the
    // capabilities could not be read, Notify is still tried with plain text.
    error = nullptr;
    // Waiting for the returned id is what shows that the service has taken the notification. Each
    // of the two calls may take up to 3 seconds.
    GVariant* shown = g_dbus_connection_call_sync(bus, Impl::service, Impl::path, Impl::interface, "Notify",
                                                  Impl::notify_arguments(outgoing, markup), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (shown != nullptr) g_variant_unref(shown);
    if (error != nullptr) g_error_free(error);
    g_object_unref(cancellable);
    g_object_unref(bus);
    return shown != nullptr;
}

void Notifier::close() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->state = Impl::State::closed;
        impl_->waiting.clear();
    }
    // Done after the lock is released, because cancelling can run handlers at once. It stops the
    // connecting and open capability questions; a Notify call already made has no cancellable and
    // goes through.
    g_cancellable_cancel(impl_->cancellable);
}

}  // namespace tessel::shell
