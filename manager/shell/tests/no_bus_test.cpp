// Without a session bus there is no tray icon and no notification, and no
// error either.

#include <gtest/gtest.h>

#include <cstdlib>

#include "main_loop_thread.hpp"
#include "services/notifier.hpp"
#include "services/tray_icon.hpp"

namespace tessel::shell {
namespace {

TEST(NoSessionBus, TheIconAndTheNotifierStayQuiet) {
    // The test runs with a bus address that leads nowhere.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    testing::MainLoopThread loop;
    std::shared_ptr<TrayIcon> icon;
    std::shared_ptr<Notifier> notifier;
    loop.run([&] {
        auto created = TrayIcon::create({}, TrayMenu{});
        ASSERT_TRUE(created) << created.error().message;
        icon = *created;
        notifier = Notifier::create();
    });
    for (int i = 0; i < 3; ++i) {
        icon->set_menu(TrayMenu{{MenuEntry::item("quit", "Quit")}});
        notifier->notify("Tessel Manager", "nobody");
        loop.run([] {});
    }
    loop.run([&] {
        icon.reset();
        notifier.reset();
    });
}

}  // namespace
}  // namespace tessel::shell
