#include "services/notifier.hpp"

#include <gio/gio.h>

#include <mutex>
#include <utility>
#include <vector>

#include "services/session_bus.hpp"

namespace tessel::shell {

struct Notifier::Impl {
    enum class State { connecting, connected, no_bus, closed };

    std::string app_name;
    GCancellable* cancellable = g_cancellable_new();

    std::mutex mutex;
    State state = State::connecting;
    GDBusConnection* connection = nullptr;
    // Asked for while connecting; bounded, the rest is dropped.
    std::vector<std::pair<std::string, std::string>> waiting;
    static constexpr std::size_t max_waiting = 16;

    ~Impl() {
        if (connection) g_object_unref(connection);
        g_object_unref(cancellable);
    }

    void send(GDBusConnection* bus, const std::string& title, const std::string& body) const {
        GVariantBuilder actions, hints;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // No reply is awaited: the call never blocks and a missing service
        // costs nothing.
        g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "Notify",
                               g_variant_new("(susssasa{sv}i)", valid_utf8(app_name).c_str(), 0u, "",
                                             valid_utf8(title).c_str(), valid_utf8(body).c_str(), &actions, &hints, -1),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

    void connected(GDBusConnection* bus) {
        std::vector<std::pair<std::string, std::string>> due;
        {
            std::lock_guard lock(mutex);
            if (state != State::connecting) return;
            if (!bus) {
                state = State::no_bus;
                waiting.clear();
                return;
            }
            state = State::connected;
            connection = G_DBUS_CONNECTION(g_object_ref(bus));
            due = std::exchange(waiting, {});
        }
        for (const auto& [title, body] : due) send(bus, title, body);
    }
};

std::shared_ptr<Notifier> Notifier::create(std::string app_name) {
    auto impl = std::make_shared<Impl>();
    impl->app_name = std::move(app_name);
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

void Notifier::close() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->state = Impl::State::closed;
        impl_->waiting.clear();
    }
    g_cancellable_cancel(impl_->cancellable);
}

}  // namespace tessel::shell
