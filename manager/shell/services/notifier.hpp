#pragma once

// Desktop notifications through org.freedesktop.Notifications on the session
// bus. A missing bus or notification service is ignored.

#include <memory>
#include <string>
#include <string_view>

namespace tessel::shell {

class Notifier {
public:
    // On the main thread (its thread-default main context); connects to the
    // bus without waiting. Never fails.
    static std::shared_ptr<Notifier> create(std::string app_name = "Tessel Manager");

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

    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    struct Impl;

private:
    explicit Notifier(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tessel::shell
