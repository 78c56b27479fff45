/*
 * Drives a FakeHost through window, event, tray and link calls, and checks both the answers and
 * the text log of the calls.
 */
#include "fake_host.hpp"

#include <gtest/gtest.h>

namespace tessel::manager::testing {
namespace {

TEST(FakeHost, RecordsEveryCallInOrderAndFailsOnRequest) {
    FakeHost host("/data", std::nullopt);
    host.add_window("main");
    // An unknown window gives null, but the request is still logged.
    EXPECT_EQ(host.window("splashscreen"), nullptr);
    const auto main = host.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->show().ok());
    EXPECT_TRUE(host.emit("server-status", {{"status", "running"}, {"id", "a"}}).ok());
    host.refresh_tray_menu();
    // Both failures apply from here on, even to the window fetched earlier.
    host.fail_open("no handler");
    host.fail_window_requests("window gone");
    EXPECT_EQ(host.open_url("http://localhost:8080").error().message, "no handler");
    EXPECT_EQ(main->set_focus().error().message, "window gone");
    EXPECT_EQ(*host.app_data_dir(), "/data");
    EXPECT_FALSE(host.resource_dir().ok());
    // Failed calls are listed too. The event's keys come out sorted, id before status, whatever
    // order they were given in.
    EXPECT_EQ(host.calls(), (std::vector<std::string>{
                                "window splashscreen",
                                "window main",
                                "main: show",
                                "emit server-status {\"id\":\"a\",\"status\":\"running\"}",
                                "refresh_tray_menu",
                                "open_url http://localhost:8080",
                                "main: set_focus",
                            }));
}

}  // namespace
}  // namespace tessel::manager::testing
