// The tray menu model, compared whole.

#include "tray/tray_menu.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app_folders.hpp"
#include "fake_host.hpp"
#include "platform/child_process.hpp"
#include "records.hpp"
#include "server_record.hpp"
#include "test_support/temp_dir.hpp"

namespace tessel::shell {
namespace {

using manager::testing::FakeHost;
using manager::testing::server_record;

// The menu id is the record's id behind "toggle:", so a record with an empty id gets just
// "toggle:". The entry is enabled whether the server runs or not, since the same entry starts and
// stops it.
MenuEntry server_item(const std::string& id, std::string name, bool running) {
    return MenuEntry::item("toggle:" + id, std::move(name), true, running ? MenuIcon::running : MenuIcon::stopped);
}

TrayMenu expected_menu(std::vector<MenuEntry> servers) {
    // Written out field by field, independent of the helpers the builder uses.
    const bool any = !servers.empty();
    // Icon and children keep their defaults, so the comparison also notices a builder that sets
    // them on an entry that should have none.
    const auto entry = [](MenuEntryKind kind, std::string id, std::string text, bool enabled) {
        MenuEntry e;
        e.kind = kind;
        e.id = std::move(id);
        e.text = std::move(text);
        e.enabled = enabled;
        return e;
    };
    // A separator counts as enabled and has neither id nor text. The submenu has no id either, and
    // is disabled when there are no servers.
    const MenuEntry separator = entry(MenuEntryKind::separator, "", "", true);
    MenuEntry submenu = entry(MenuEntryKind::submenu, "", "Servers", any);
    submenu.children = std::move(servers);
    TrayMenu menu;
    menu.entries = {
        entry(MenuEntryKind::item, "show", "Show Tessel Manager", true),
        separator,
        entry(MenuEntryKind::item, "start_all", "Start All Servers", any),
        entry(MenuEntryKind::item, "stop_all", "Stop All Servers", any),
        separator,
        submenu,
        separator,
        entry(MenuEntryKind::item, "quit", "Quit", true),
    };
    return menu;
}

class TrayMenuTest : public ::testing::Test {
protected:
    void write_servers(std::string_view text) { dir.write("data/TesselManager/servers.json", text); }
    ~TrayMenuTest() override {
        // The result of kill() is ignored because a child may already have ended. The wait() after
        // it keeps a sleeping process from outliving the test, and for a child registered with
        // `runs` false it is the second wait.
        for (const auto& child : children) {
            (void)child->kill();
            child->wait();
        }
    }

    // A registered child that runs, or one that has ended by itself (its
    // entry stays until the next start or stop).
    void register_child(const std::string& id, bool runs = true) {
        // With "exec" the shell is replaced by sleep, so killing the child ends the sleep itself
        // instead of leaving it behind as an orphan.
        auto spawned = host.state().start_child(id, "/bin/sh", {"-c", runs ? "exec sleep 600" : "exit 0"});
        ASSERT_TRUE(spawned.ok()) << spawned.error().message;
        // Waits for the end, so that the menu built next cannot still find this child running.
        if (!runs) spawned->process->wait();
        children.push_back(spawned->process);
    }

    // Declared before the host, whose folders are built from it, and therefore also destroyed
    // after it.
    tessel::testing::TempDir dir;
    FakeHost host{dir / "data", dir / "resources"};
    std::vector<std::shared_ptr<platform::ChildProcess>> children;
};

TEST_F(TrayMenuTest, NoUsableServerListGivesTheMenuWithoutServers) {
    // A child runs under the id "a" throughout, so the empty menus below show that servers come
    // from the list and not from the process map.
    register_child("a");
    // In order: no file, an empty list, text that is not JSON, a record with nothing but an id, a
    // byte that is invalid in UTF-8, and two documents in one file. The incomplete record yields
    // no server although its id matches the running child.
    const std::optional<std::string> lists[] = {std::nullopt, "[]", "not json", "[{\"id\":\"a\"}]", "[]\xFF", "[] []"};
    for (const auto& list : lists) {
        std::filesystem::remove(dir / "data/TesselManager/servers.json");
        if (list) write_servers(*list);
        EXPECT_EQ(build_tray_menu(host), expected_menu({})) << (list ? *list : "no servers.json");
    }
    // A servers.json that cannot be read at all.
    std::filesystem::remove(dir / "data/TesselManager/servers.json");
    // A folder in the file's place makes the path exist without being readable as a file. The last
    // list has to be removed first, or the folder could not be created.
    std::filesystem::create_directories(dir / "data/TesselManager/servers.json");
    EXPECT_EQ(build_tray_menu(host), expected_menu({}));
    EXPECT_TRUE(host.calls().empty()) << "the build reports nothing";
}

TEST_F(TrayMenuTest, EveryRecordInFileOrderWithItsDot) {
    // Neither names nor ids are in sorted order, one name and one id occur twice, and one id is
    // empty. Sorting, merging or skipping records would each change the result.
    write_servers(manager::write_server_list({
        server_record("b", "Zeta", "/srv/b"),
        server_record("a", "Alpha", "/srv/a"),
        server_record("c", "Alpha", "/srv/c"),
        server_record("", "No id", "/srv/none"),
        server_record("b", "Zeta again", "/srv/b2"),
        server_record("x_y", "with_underscore & <markup>", "/srv/x"),
    }));
    EXPECT_EQ(build_tray_menu(host), expected_menu({
                                         server_item("b", "Zeta", false),
                                         server_item("a", "Alpha", false),
                                         server_item("c", "Alpha", false),
                                         server_item("", "No id", false),
                                         server_item("b", "Zeta again", false),
                                         server_item("x_y", "with_underscore & <markup>", false),
                                     }));

    // Running: the id has an entry in the process map and its child has not
    // ended; an entry of a deleted record shows nowhere.
    register_child("b");
    // The empty id is a key like the others, so the record without an id gets a running dot.
    register_child("");
    register_child("deleted");
    register_child("a", false);
    // The single child "b" lights both records with that id. "a" is still in the process map but
    // shows as stopped because its child has ended.
    EXPECT_EQ(build_tray_menu(host), expected_menu({
                                         server_item("b", "Zeta", true),
                                         server_item("a", "Alpha", false),
                                         server_item("c", "Alpha", false),
                                         server_item("", "No id", true),
                                         server_item("b", "Zeta again", true),
                                         server_item("x_y", "with_underscore & <markup>", false),
                                     }));
}

TEST_F(TrayMenuTest, AfterTheLastRecordIsDeletedARunningChildLeavesStopAllDisabled) {
    register_child("a");
    write_servers("[]");
    const auto menu = build_tray_menu(host);
    EXPECT_EQ(menu, expected_menu({}));
    // Entry 3 is "stop_all". It follows the number of records and not the running processes, so it
    // stays disabled although the child still runs.
    EXPECT_FALSE(menu.entries[3].enabled);
}

TEST_F(TrayMenuTest, AnUnresolvableDataFolderIsFatalToTheCaller) {
    // Neither folder can be resolved. Unlike an unreadable list, which gives a menu without
    // servers, this must reach the caller as an exception.
    FakeHost no_folders(std::nullopt, std::nullopt);
    EXPECT_THROW(build_tray_menu(no_folders), manager::FatalError);
}

}  // namespace
}  // namespace tessel::shell
