// The tray icon and the notifier on a private session bus, seen by the
// stand-in desktop.

#include "services/tray_icon.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "call_log.hpp"
#include "desktop_bus.hpp"
#include "main_loop_thread.hpp"
#include "services/dbus_menu.hpp"
#include "services/notifier.hpp"

namespace tessel::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DesktopBus;
using testing::MainLoopThread;

MenuEntry item(std::string id, std::string text, bool enabled = true, MenuIcon icon = MenuIcon::none) {
    return MenuEntry::item(std::move(id), std::move(text), enabled, icon);
}
MenuEntry separator() { return MenuEntry::separator(); }

// The shape of the application's menu: two servers, one running.
TrayMenu sample_menu(std::vector<MenuEntry> servers = {item("toggle:a", "Alpha", true, MenuIcon::running),
                                                        item("toggle:b_c", "B_C site", true, MenuIcon::stopped)}) {
    // Taken before the list is moved into the submenu. With no servers, both bulk entries and the
    // "Servers" submenu come out disabled, which the click test relies on.
    const bool any = !servers.empty();
    TrayMenu menu;
    // Tests address entries by position: 0 is "show", 2 "start_all", 3 "stop_all", 5 the "Servers"
    // submenu and 7 "quit", with separators at 1, 4 and 6. Inserting an entry shifts those
    // indexes.
    menu.entries = {item("show", "Show Tessel Manager"),
                    separator(),
                    item("start_all", "Start All Servers", any),
                    item("stop_all", "Stop All Servers", any),
                    separator(),
                    MenuEntry::submenu("Servers", any, std::move(servers)),
                    separator(),
                    item("quit", "Quit")};
    return menu;
}

// What the stand-in desktop reports of a menu entry, without dbusmenu ids.
json seen(const json& entry) {
    // Text and label are both kept because they can differ: the label is the escaped form, "B__C
    // site", and the text is what a user reads, "B_C site".
    json out = {{"text", entry["text"]}, {"label", entry["label"]}, {"type", entry["type"]}};
    // The expected separators have no "enabled" key, so copying it here would make the whole-menu
    // comparison fail.
    if (entry["type"] != "separator") out["enabled"] = entry["enabled"];
    if (entry["submenu"].get<bool>()) {
        // Created before the loop so that a submenu without entries still shows an empty array and
        // stays distinguishable from an ordinary item.
        out["children"] = json::array();
        for (const auto& child : entry["children"]) out["children"].push_back(seen(child));
    }
    if (!entry["icon"].is_null()) out["icon"] = entry["icon"];
    return out;
}
// Drops the layout's revision along with the ids, leaving a plain array that can be compared with
// a literal.
json seen_menu(const json& layout) {
    json out = json::array();
    for (const auto& entry : layout["menu"]) out.push_back(seen(entry));
    return out;
}

// The callbacks' calls, from the loop's thread.
using Recorder = testing::CallLog;

const char* button_name(TrayButton button) {
    switch (button) {
        case TrayButton::left: return "left";
        case TrayButton::middle: return "middle";
        case TrayButton::right: return "right";
    }
    // A value outside the three enumerators ends up here and is recorded as "icon ?", so a
    // comparison fails visibly.
    return "?";
}

// Members are destroyed in reverse order: the icon first, then the loop, then the recorder its
// callbacks write to, and the desktop last. Tests call start_desktop() before create_icon(). The
// icon is created and normally released on the loop's thread.
class TrayIconTest : public ::testing::Test {
protected:
    void start_desktop(std::vector<std::string> options = {}) { desktop.emplace(std::move(options)); }

    // A failed assertion inside the lambda leaves just the lambda, so `icon` stays null. The
    // settings and the menu are locals captured by reference, so this relies on run() returning
    // after the lambda has finished.
    void create_icon(TrayMenu menu = sample_menu()) {
        TrayIconSettings settings;
        // Both handlers write to the same log with a prefix, "icon left" or "menu show", so a test
        // can check the order between clicks on the icon and choices from the menu.
        settings.on_icon_event = [this](const TrayIconEvent& event) {
            recorder.add(std::string("icon ") + button_name(event.button));
        };
        settings.on_menu_event = [this](const std::string& id) { recorder.add("menu " + id); };
        loop.run([&] {
            auto created = TrayIcon::create(std::move(settings), std::move(menu));
            ASSERT_TRUE(created) << created.error().message;
            icon = *created;
        });
    }

    ~TrayIconTest() override {
        // The destructor body runs before the members are destroyed, so the loop object still
        // exists here.
        loop.run([this] { icon.reset(); });
    }

    std::optional<DesktopBus> desktop;
    Recorder recorder;
    MainLoopThread loop;
    std::shared_ptr<TrayIcon> icon;
};

TEST_F(TrayIconTest, TheItemShowsItsTitleIconAndMenu) {
    start_desktop();
    create_icon();
    const auto registered = desktop->next("registered");
    ASSERT_TRUE(registered) << desktop->errors();
    // Just the prefix is compared, since names of this form end in a process id and a number that
    // differ between runs.
    EXPECT_TRUE((*registered)["bus_name"].get<std::string>().starts_with("org.kde.StatusNotifierItem-"));
    const auto item = desktop->next("item");
    ASSERT_TRUE(item) << desktop->errors();
    EXPECT_EQ((*item)["id"], "tray");
    EXPECT_EQ((*item)["title"], "Tessel Manager");
    EXPECT_EQ((*item)["tooltip"], "Tessel Manager");
    EXPECT_EQ((*item)["category"], "ApplicationStatus");
    EXPECT_EQ((*item)["status"], "Active");
    // False tells the desktop that the icon handles activation itself. With true, a host may open
    // the menu on a primary click, and the left button handler would not be reached.
    EXPECT_EQ((*item)["item_is_menu"], false);
    // Parsed from text because nested braces around a single pair are ambiguous for
    // nlohmann::json: the outer array can be lost.
    EXPECT_EQ((*item)["icon_sizes"], json::parse("[[512, 512]]"));

    const auto layout = desktop->next("layout");
    ASSERT_TRUE(layout) << desktop->errors();
    const json separator = {{"label", ""}, {"text", ""}, {"type", "separator"}};
    // nlohmann::json turns a brace list into an object when its elements are all pairs starting
    // with a string, and into an array otherwise. The entries below therefore become objects and
    // the list around them an array.
    const json expected = {
        {{"enabled", true}, {"label", "Show Tessel Manager"}, {"text", "Show Tessel Manager"}, {"type", "standard"}},
        separator,
        {{"enabled", true}, {"label", "Start All Servers"}, {"text", "Start All Servers"}, {"type", "standard"}},
        {{"enabled", true}, {"label", "Stop All Servers"}, {"text", "Stop All Servers"}, {"type", "standard"}},
        separator,
        {{"enabled", true},
         {"label", "Servers"},
         {"text", "Servers"},
         {"type", "standard"},
         {"children",
          {{{"enabled", true}, {"icon", "running"}, {"label", "Alpha"}, {"text", "Alpha"}, {"type", "standard"}},
           // A "_" of the name is shown, not taken for a mnemonic.
           {{"enabled", true}, {"icon", "stopped"}, {"label", "B__C site"}, {"text", "B_C site"}, {"type", "standard"}}}}},
        separator,
        {{"enabled", true}, {"label", "Quit"}, {"text", "Quit"}, {"type", "standard"}},
    };
    EXPECT_EQ(seen_menu(*layout), expected) << seen_menu(*layout).dump(1);
}

TEST_F(TrayIconTest, ClicksAndActivationsReachTheHandlers) {
    start_desktop();
    // Without servers, "Start All Servers" and "Servers" are disabled, which gives the test two
    // entries whose clicks must leave no trace.
    create_icon(sample_menu({}));
    // The clicks below name entries by their text, so the desktop must have received a menu first.
    ASSERT_TRUE(desktop->next("layout")) << desktop->errors();
    // Disabled entries report nothing.
    for (const char* request : {"click Start All Servers", "click Show Tessel Manager", "click Servers", "activate",
                                "secondary_activate", "context_menu", "click Quit"}) {
        desktop->request(request);
    }
    // Seven requests give five calls: the two disabled entries drop out, and the three icon
    // requests arrive as left, middle and right. "Quit" is clicked last, so a wrong report from a
    // disabled entry would appear before it and break the comparison.
    EXPECT_EQ(recorder.wait_for(5),
              (std::vector<std::string>{"menu show", "icon left", "icon middle", "icon right", "menu quit"}));

    icon->set_menu(sample_menu());
    // Waits for the layout with both servers. Clicking earlier could hit the old menu, where "Stop
    // All Servers" is disabled and "B_C site" does not exist.
    ASSERT_TRUE(desktop->next("layout", [](const json& l) { return l["menu"][5]["children"].size() == 2; }));
    desktop->request("click B_C site");
    desktop->request("click Stop All Servers");
    const auto calls = recorder.wait_for(7);
    // The log keeps the five earlier calls, so the comparison starts after them.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 5, calls.end()),
              (std::vector<std::string>{"menu toggle:b_c", "menu stop_all"}));
}

TEST_F(TrayIconTest, ANewMenuFromAnyThreadReplacesTheShownOne) {
    start_desktop();
    create_icon(sample_menu({}));
    // Kept until the end of the test, where its revision and ids are compared with those of the
    // last menu.
    const auto first = desktop->next("layout");
    ASSERT_TRUE(first) << desktop->errors();
    EXPECT_EQ((*first)["menu"][5]["children"].size(), 0u);

    // Several menus in a row: the last one stays.
    std::thread([this] {
        for (int i = 1; i <= 5; ++i) {
            std::vector<MenuEntry> servers;
            for (int s = 0; s < i; ++s) {
                const std::string number = std::to_string(s);
                servers.push_back(item("toggle:" + number, "S" + number));
            }
            // Round i sends i servers: the third sends S0, S1 and S2. The server count thus tells
            // which of the five menus a layout belongs to.
            icon->set_menu(sample_menu(std::move(servers)));
        }
    }).join();
    // Accepts whatever number of intermediate layouts the desktop sees and waits for the one with
    // five servers.
    const auto last = desktop->next("layout", [](const json& l) { return l["menu"][5]["children"].size() == 5; });
    ASSERT_TRUE(last) << desktop->errors();
    // A dbusmenu host uses the revision to tell a newer layout from a stale one, so it must have
    // grown. The id check that follows leaves out the separators, which cannot be clicked.
    EXPECT_GT((*last)["revision"].get<int>(), (*first)["revision"].get<int>());
    // Entries keep their ids, so a click on a menu that was replaced
    // meanwhile reaches the same entry.
    for (std::size_t i : {0u, 2u, 3u, 5u, 7u}) EXPECT_EQ((*last)["menu"][i]["id"], (*first)["menu"][i]["id"]) << i;
}

TEST_F(TrayIconTest, AWatcherThatAppearsLaterGetsTheItemEachTime) {
    start_desktop({"--no-watcher"});
    create_icon();
    // The item is on the bus before any watcher is.
    bool exported = false;
    // The bus names are polled every 20 ms for at most 20 s. Starting the watcher before the
    // item's name is there would not test the late arrival.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!exported && std::chrono::steady_clock::now() < deadline) {
        desktop->request("names");
        const auto names = desktop->next("names");
        ASSERT_TRUE(names);
        for (const auto& name : (*names)["names"]) exported |= name.get<std::string>().starts_with("org.kde.StatusNotifierItem-");
        if (!exported) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(exported);
    // The second round shows that the item registers again after a watcher has gone away and come
    // back, and not just with the first one it meets.
    for (int round = 0; round < 2; ++round) {
        desktop->request("start_watcher");
        ASSERT_TRUE(desktop->next("registered")) << round << desktop->errors();
        ASSERT_TRUE(desktop->next("layout")) << round;
        desktop->request("stop_watcher");
        // The event carries a running flag, so the predicate waits for the stop itself. Without
        // this wait the next start could overlap with it.
        ASSERT_TRUE(desktop->next("watcher", [](const json& e) { return e["running"] == false; }));
    }
}

TEST_F(TrayIconTest, ClosingRemovesTheItemAndLaterMenusAreDropped) {
    start_desktop();
    create_icon();
    ASSERT_TRUE(desktop->next("layout")) << desktop->errors();
    // Closes the icon but keeps the pointer, so that set_menu() below is called on a closed object
    // that still exists.
    loop.run([this] { icon->close(); });
    EXPECT_TRUE(desktop->next("unregistered"));
    icon->set_menu(sample_menu({}));
    // The empty task gives the loop a turn to handle what set_menu() may have posted, before the
    // click checks that no item came back.
    loop.run([] {});
    desktop->request("click Quit");
    // The desktop answers a click it cannot deliver with an "error" event, which here proves that
    // the late menu did not bring the item back.
    EXPECT_TRUE(desktop->next("error"));
}

TEST_F(TrayIconTest, AMenuSetAfterTheLoopHasEndedIsDroppedWithoutWaiting) {
    start_desktop();
    create_icon();
    ASSERT_TRUE(desktop->next("layout")) << desktop->errors();
    loop.stop();
    // Nothing serves the loop any more, so a set_menu() that waited for it would hang the test
    // here.
    icon->set_menu(sample_menu({}));
    icon->set_menu(sample_menu());
    // With the loop gone the owner closes the icon on its own thread.
    icon.reset();
    // Shows that releasing the last pointer took the item off the bus without the loop's help. The
    // fixture's destructor then finds a null pointer.
    EXPECT_TRUE(desktop->next("unregistered"));
}

// In a dbusmenu label a single "_" marks the access key and "__" shows one underscore. Each
// underscore is doubled by itself, so the pair in "b__c" becomes four.
TEST(DbusMenuLabel, UnderscoresAreDoubled) {
    EXPECT_EQ(dbusmenu_label("a_b__c"), "a__b____c");
    EXPECT_EQ(dbusmenu_label("plain"), "plain");
    EXPECT_EQ(dbusmenu_label(""), "");
}

// The bus is a local of each test and not a member, so it is gone before this destructor releases
// the notifier. The notifier has to cope with that, and tests also use it to carry one notifier
// over to another bus.
class NotifierTest : public ::testing::Test {
protected:
    ~NotifierTest() override {
        loop.run([this] { notifier.reset(); });
    }
    MainLoopThread loop;
    std::shared_ptr<Notifier> notifier;
};

TEST_F(NotifierTest, NotificationsFromAnyThreadReachTheService) {
    DesktopBus desktop;
    loop.run([this] {
        notifier = Notifier::create({"Tessel Manager", "com.vorren.tessel-manager", "com.vorren.tessel-manager"});
    });
    // Asked for at once, while the bus may still be being reached.
    notifier->notify("Tessel Manager", "All Servers Started");
    const auto first = desktop.next("notification");
    ASSERT_TRUE(first) << desktop.errors();
    // Compared whole, so an unexpected extra hint fails too. In the notification protocol, a
    // replaces_id of 0 asks for a new notification and an expire_timeout of -1 leaves the duration
    // to the service.
    EXPECT_EQ(*first, json({{"event", "notification"},
                            {"app_name", "Tessel Manager"},
                            {"replaces_id", 0},
                            {"app_icon", "com.vorren.tessel-manager"},
                            {"summary", "Tessel Manager"},
                            {"body", "All Servers Started"},
                            {"actions", json::array()},
                            {"hints", {{"desktop-entry", "com.vorren.tessel-manager"}}},
                            {"expire_timeout", -1}}));
    // The first message came from the test's thread, this one from a thread of its own. Its
    // non-ASCII letters must arrive unchanged.
    std::thread([this] { notifier->notify("Tessel Manager", "Ünïcode site Stopped"); }).join();
    const auto second = desktop.next("notification");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["body"], "Ünïcode site Stopped");

    // Without a desktop entry or an icon: neither is sent.
    loop.run([this] { notifier = Notifier::create(); });
    notifier->notify("Tessel Manager", "plain");
    const auto plain = desktop.next("notification");
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)["app_icon"], "");
    // An empty object and not null: the hints are still sent, with nothing in them.
    EXPECT_EQ((*plain)["hints"], json::object());
}

TEST_F(NotifierTest, ANameIsShownAsWrittenAlsoWhereTheServiceReadsMarkup) {
    const std::string name = "<b>Tom & Jerry</b> <img src=x> Started";
    {
        // The scope ends this bus before the next one starts, while the notifier lives on.
        DesktopBus plain;
        loop.run([this] { notifier = Notifier::create(); });
        notifier->notify("Tessel Manager", name);
        const auto shown = plain.next("notification");
        ASSERT_TRUE(shown) << plain.errors();
        EXPECT_EQ((*shown)["body"], name);
    }
    DesktopBus markup({"--body-markup"});
    // The notifier is the one that just talked to a service without markup. It must notice that
    // this service reads markup and escape the body, so "Tom & Jerry" arrives as "Tom &amp;
    // Jerry".
    std::thread([&] { notifier->notify("Tessel Manager", name); }).join();
    const auto shown = markup.next("notification");
    ASSERT_TRUE(shown) << markup.errors();
    EXPECT_EQ((*shown)["body"], "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt; &lt;img src=x&gt; Started");
    EXPECT_EQ((*shown)["summary"], "Tessel Manager");
}

TEST_F(NotifierTest, AMissingServiceIsIgnoredAndClosedNotifiersSendNothing) {
    {
        DesktopBus without_service({"--no-notifications"});
        loop.run([this] { notifier = Notifier::create(); });
        loop.run([] {});
        notifier->notify("Tessel Manager", "nobody listens");
    }
    DesktopBus desktop;
    // Still the notifier from the bus without a service. Receiving "one" first shows that it
    // recovers and that "nobody listens" was not kept for later delivery.
    notifier->notify("Tessel Manager", "one");
    const auto shown = desktop.next("notification");
    ASSERT_TRUE(shown) << desktop.errors();
    EXPECT_EQ((*shown)["body"], "one");

    // Closed on the loop's thread but not released, so the calls below reach a closed notifier
    // from two different threads.
    loop.run([this] { notifier->close(); });
    notifier->notify("Tessel Manager", "after close");
    std::thread([this] { notifier->notify("Tessel Manager", "after close"); }).join();
    // A second notifier shares the connection, so its message comes after
    // anything the closed one might have sent.
    std::shared_ptr<Notifier> second;
    loop.run([&] { second = Notifier::create(); });
    second->notify("Tessel Manager", "marker");
    const auto next = desktop.next("notification");
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["body"], "marker");
    // Released on the loop's thread, as the fixture does with its own notifier. Left to the end of
    // the scope, it would be destroyed on the test's thread.
    loop.run([&] { second.reset(); });
}

}  // namespace
}  // namespace tessel::shell
