#pragma once

// Desktop notifications through org.freedesktop.Notifications on the session
// bus. A missing bus or notification service is ignored.

#include <memory>
#include <string>
#include <string_view>

namespace tessel::shell {

// Who the notifications come from: the name shown, the desktop entry
// ("com.vorren.tessel-manager" for com.vorren.tessel-manager.desktop)
// through which desktops tie them to the launcher, and the icon by its name
// in the icon theme. Empty ones are left out.
struct NotificationSender {
    std::string app_name = "Tessel Manager";
    std::string desktop_entry;
    std::string icon;
};

class Notifier {
public:
    using Sender = NotificationSender;

    // On the main thread (its thread-default main context); connects to the
    // bus without waiting. Never fails.
    static std::shared_ptr<Notifier> create(Sender sender = {});

    // Any thread; never waits. Shows the title and the body with the
    // service's default timeout, the body as written also where the service
    // reads markup (it is asked each time, from the main context the
    // notifier was created in).
    // Notifications asked for while the bus is still being reached are sent
    // once it is; without a bus they are dropped, and so is everything after
    // close().
    void notify(std::string_view title, std::string_view body);

    // Main thread: stops sending.
    void close();

    // One notification, waiting (a few seconds at most) until the service
    // has taken it: for a program that ends right after, without a main
    // loop. False when there is no session bus or no service.
    static bool notify_now(const Sender& sender, std::string_view title, std::string_view body);

    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    struct Impl;

private:
    explicit Notifier(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tessel::shell
