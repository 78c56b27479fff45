// The tray's menu and icon handlers and its three tasks, against the fake
// host and the real quarlet from the resource folder.

#include "tray/tray_actions.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "app_folders.hpp"
#include "call_log.hpp"
#include "fake_host.hpp"
#include "records.hpp"
#include "server_process.hpp"
#include "server_record.hpp"
#include "test_support/http_client.hpp"
#include "test_support/temp_dir.hpp"

namespace tessel::shell {
namespace {

using namespace std::chrono_literals;
using manager::testing::FakeHost;
using manager::testing::server_record;

// One log for the host's calls and the shell's, in the order they happened.
using Journal = testing::CallLog;

// Runs every task on a thread of its own and records the rest.
class RecordingShell : public TrayShell {
public:
    RecordingShell(FakeHost& host, Journal& journal) : host_(host), journal_(journal) {}
    ~RecordingShell() override { join(); }

    manager::Host& host() override { return host_; }
    void run_task(std::function<void()> task) override {
        journal_.add("task");
        std::lock_guard lock(mutex_);
        tasks_.emplace_back(std::move(task));
    }
    bool request_exit(int code) override {
        journal_.add("exit " + std::to_string(code));
        return true;
    }
    void notify(std::string_view title, std::string_view body) override {
        journal_.add("notify " + std::string(title) + " / " + std::string(body));
    }

    // Waits for every task started so far.
    void join() {
        std::vector<std::thread> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task.join();
    }

private:
    FakeHost& host_;
    Journal& journal_;
    std::mutex mutex_;
    std::vector<std::thread> tasks_;
};

class TrayActionsTest : public ::testing::Test {
protected:
    TrayActionsTest() {
        host.on_call([this](const std::string& call) { journal.add("host " + call); });
        // Like the real menu, which reads the process map: a refresh from
        // under its lock would hang here.
        host.on_refresh_tray_menu([this] { (void)host.state().running_ids(); });
        // A child that ends at once is told from one that starts slowly
        // however loaded the machine; quarlet's serving line ends the wait.
        host.state().settle_bound = 60s;
    }

    ~TrayActionsTest() override {
        shell.join();
        EXPECT_TRUE(manager::shutdown_server_processes(host.state(), 10s));
    }

    // A record whose site listens on a free port.
    manager::ServerConfig site(const std::string& id, const std::string& name) {
        const auto folder = dir / ("sites/" + id + name);
        dir.write("sites/" + id + name + "/webconfig.toml",
                  "[server]\naddress = \"\"\nport = " + std::to_string(tessel::testing::free_port()) + "\n");
        return server_record(id, name, folder.string());
    }
    // A record whose site quarlet refuses to serve: its configuration is
    // `config` (which may take the port of another site).
    manager::ServerConfig broken_site(const std::string& id, const std::string& name, const std::string& config) {
        dir.write("sites/" + id + name + "/webconfig.toml", config);
        return server_record(id, name, (dir / ("sites/" + id + name)).string());
    }
    void write_servers(const std::vector<manager::ServerConfig>& servers) {
        write_servers(manager::write_server_list(servers));
    }
    void write_servers(std::string_view text) { dir.write("data/TesselManager/servers.json", text); }

    std::vector<std::string> running() {
        std::vector<std::string> ids = host.state().registered_ids();
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::shared_ptr<manager::ServerChild> child(const std::string& id) {
        auto registered = host.state().child(id);
        if (!registered) throw std::out_of_range("no child registered for " + id);
        return registered;
    }
    // The journal's lines that are not host calls of no interest here.
    std::vector<std::string> outcome() {
        std::vector<std::string> lines;
        for (auto& line : journal.lines()) {
            if (line == "task" || line.starts_with("notify ") || line == "host refresh_tray_menu" || line.starts_with("exit ")) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }
    // A child's output reader refreshes the menu too when its child ends, at
    // a moment of its own, so only the notifications are in a fixed order.
    std::string last_notification() {
        const auto lines = journal.lines();
        const auto it = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) { return l.starts_with("notify "); });
        return it == lines.rend() ? "" : *it;
    }
    void choose(std::string_view menu_id) {
        on_tray_menu_event(shell, menu_id);
        shell.join();
    }

    tessel::testing::TempDir dir;
    Journal journal;
    FakeHost host{dir / "data", TESSEL_MANAGER_RESOURCE_DIR};
    RecordingShell shell{host, journal};
};

TEST_F(TrayActionsTest, ShowQuitAndUnknownIdsActAtOnce) {
    struct Case {
        std::string id;
        bool main_exists;
        bool window_fails;
        std::vector<std::string> journal;
    };
    const Case cases[] = {
        {"show", true, false, {"host window main", "host main: show", "host main: set_focus"}},
        // Focus is asked for also when showing failed.
        {"show", true, true, {"host window main", "host main: show", "host main: set_focus"}},
        {"show", false, false, {"host window main"}},
        {"quit", true, false, {"exit 0"}},
        {"", true, false, {}},
        {"Show", true, false, {}},
        {"quit ", true, false, {}},
        {"toggle", true, false, {}},
        {"servers", true, false, {}},
        {"xtoggle:a", true, false, {}},
    };
    for (const auto& c : cases) {
        FakeHost local(dir / "data", TESSEL_MANAGER_RESOURCE_DIR);
        Journal log;
        local.on_call([&log](const std::string& call) { log.add("host " + call); });
        if (c.main_exists) local.add_window("main");
        if (c.window_fails) local.fail_window_requests("no display");
        RecordingShell local_shell(local, log);
        on_tray_menu_event(local_shell, c.id);
        local_shell.join();
        EXPECT_EQ(log.lines(), c.journal) << "'" << c.id << "'";
    }
}

TEST_F(TrayActionsTest, IconClicksBringMainForwardOnlyForTheLeftButton) {
    host.add_window("main");
    on_tray_icon_event(shell, {TrayButton::left});
    EXPECT_EQ(journal.lines(), (std::vector<std::string>{"host window main", "host main: show", "host main: set_focus"}));
    on_tray_icon_event(shell, {TrayButton::right});
    on_tray_icon_event(shell, {TrayButton::middle});
    EXPECT_EQ(journal.lines().size(), 3u);
}

TEST(SecondInstance, ShowsMainAndFocusesItOnlyWhenShowingWorked) {
    tessel::testing::TempDir dir;
    {
        FakeHost host(dir / "data", std::nullopt);
        host.add_window("main");
        on_second_instance(host, {"tessel-manager", "--x"}, "/tmp");
        EXPECT_EQ(host.calls(), (std::vector<std::string>{"window main", "main: show", "window main", "main: set_focus"}));
    }
    {
        FakeHost host(dir / "data", std::nullopt);
        host.add_window("main");
        host.fail_window_requests("no display");
        on_second_instance(host, {}, "");
        EXPECT_EQ(host.calls(), (std::vector<std::string>{"window main", "main: show"}));
    }
    {
        FakeHost host(dir / "data", std::nullopt);
        try {
            on_second_instance(host, {}, "");
            ADD_FAILURE() << "no fatal error";
        } catch (const manager::FatalError& e) {
            EXPECT_STREQ(e.what(), "no main window");
        }
    }
}

TEST(ToggledServerId, EveryToggleMarkGoes) {
    EXPECT_EQ(toggled_server_id("toggle:a"), "a");
    EXPECT_EQ(toggled_server_id("toggle:"), "");
    EXPECT_EQ(toggled_server_id("toggle:atoggle:b"), "ab");
    EXPECT_EQ(toggled_server_id("toggle:toggle:toggle:"), "");
    EXPECT_EQ(toggled_server_id("toggle:togtoggle:gle:x"), "toggle:x");
}

TEST_F(TrayActionsTest, StartAllWithoutAUsableListDoesNothingAtAll) {
    const std::optional<std::string> lists[] = {std::nullopt, "not json", "[]\xFF"};
    for (const auto& list : lists) {
        std::filesystem::remove(dir / "data/TesselManager/servers.json");
        if (list) write_servers(*list);
        choose("start_all");
    }
    EXPECT_EQ(outcome(), (std::vector<std::string>{"task", "task", "task"}));
}

TEST_F(TrayActionsTest, StartAllStartsEveryRecordAndLeavesRunningOnesAlone) {
    write_servers("[]");
    choose("start_all");
    EXPECT_EQ(outcome(), (std::vector<std::string>{"task", "host refresh_tray_menu", "notify Tessel Manager / All Servers Started"}));

    write_servers({site("a", "A"), site("b", "B"), site("c", "C")});
    ASSERT_TRUE(manager::start_server_process(host, host.state(), "a"));
    ASSERT_TRUE(manager::start_server_process(host, host.state(), "c"));
    const auto a = child("a"), c = child("c");
    choose("start_all");
    EXPECT_EQ(running(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(child("a"), a);
    EXPECT_EQ(child("c"), c);
    const auto lines = outcome();
    EXPECT_EQ(last_notification(), "notify Tessel Manager / All Servers Started");
    // The first task's, the two direct starts', the start of b and the end
    // of the task.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "host refresh_tray_menu"), 5);
}

TEST_F(TrayActionsTest, StopAllStopsEveryChildAlsoOfDeletedRecords) {
    choose("stop_all");
    EXPECT_EQ(outcome(), (std::vector<std::string>{"task", "host refresh_tray_menu", "notify Tessel Manager / All Servers Stopped"}));

    write_servers({site("a", "A"), site("b", "B")});
    ASSERT_TRUE(manager::start_server_process(host, host.state(), "a"));
    ASSERT_TRUE(manager::start_server_process(host, host.state(), "b"));
    write_servers({site("a", "A")});
    const auto a = child("a"), b = child("b");
    choose("stop_all");
    EXPECT_TRUE(running().empty());
    a->wait();
    b->wait();
    EXPECT_EQ(last_notification(), "notify Tessel Manager / All Servers Stopped");
}

TEST_F(TrayActionsTest, ToggleStartsAStoppedServerAndStopsARunningOne) {
    write_servers({site("a", "My Site"), site("ab", "AB"), site("", "No id")});
    choose("toggle:a");
    EXPECT_EQ(running(), std::vector<std::string>{"a"});
    EXPECT_EQ(last_notification(), "notify Tessel Manager / My Site Started");

    choose("toggle:a");
    EXPECT_TRUE(running().empty());
    EXPECT_EQ(last_notification(), "notify Tessel Manager / My Site Stopped");

    // Every "toggle:" goes, and the bare mark toggles the record without id.
    choose("toggle:atoggle:b");
    EXPECT_EQ(running(), std::vector<std::string>{"ab"});
    EXPECT_EQ(last_notification(), "notify Tessel Manager / AB Started");
    choose("toggle:");
    EXPECT_EQ(running(), (std::vector<std::string>{"", "ab"}));
    EXPECT_EQ(last_notification(), "notify Tessel Manager / No id Started");
}

TEST_F(TrayActionsTest, StartAllNamesTheServersThatDidNotStartAndWhy) {
    // b's port is taken, so its quarlet ends at once; d's port is no number.
    std::optional<tessel::testing::TakenPort> taken(std::in_place);
    const std::string on_taken_port = "[server]\naddress = \"\"\nport = " + std::to_string(taken->port()) + "\n";
    write_servers({site("a", "A"), broken_site("b", "B", on_taken_port), site("c", "C"),
                   broken_site("d", "D", "[server]\naddress = \"\"\nport = \"8082\"\n")});
    choose("start_all");
    EXPECT_EQ(running(), (std::vector<std::string>{"a", "c"})) << "no failed start stays registered";
    EXPECT_EQ(host.state().running_ids(), (std::unordered_set<std::string>{"a", "c"}));
    const std::string refused =
        "notify Tessel Manager / B Failed to Start: Server exited: Error: Address already in use\n"
        "D Failed to Start: Server exited: invalid type: string \"8082\", expected i32";
    EXPECT_EQ(last_notification(), refused);
    // Only what started was announced as running.
    const auto lines = journal.lines();
    const std::pair<std::string, int> announced[] = {{"a", 1}, {"b", 0}, {"c", 1}, {"d", 0}};
    for (const auto& [id, started] : announced) {
        const std::string running_event =
            "host emit server-status {\"id\":\"" + id + "\",\"status\":\"running\"}";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), running_event), started) << id;
    }

    // Running ones count as started; the others are named again.
    choose("start_all");
    EXPECT_EQ(last_notification(), refused);
    // Once the port is free and the typo mended, every server starts.
    taken.reset();
    site("d", "D");
    choose("start_all");
    EXPECT_EQ(running(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(last_notification(), "notify Tessel Manager / All Servers Started");
}

TEST_F(TrayActionsTest, AToggleAnnouncesAStartOnlyWhenTheServerRuns) {
    std::optional<tessel::testing::TakenPort> taken(std::in_place);
    const std::string on_taken_port = "[server]\naddress = \"\"\nport = " + std::to_string(taken->port()) + "\n";
    write_servers({site("a", "Docs"), broken_site("b", "Blog", on_taken_port)});
    choose("toggle:a");
    EXPECT_EQ(last_notification(), "notify Tessel Manager / Docs Started");
    const std::string refused =
        "notify Tessel Manager / Blog Failed to Start: Server exited: Error: Address already in use";
    choose("toggle:b");
    EXPECT_EQ(last_notification(), refused);
    EXPECT_EQ(running(), std::vector<std::string>{"a"});
    // The menu then shows it stopped, so the next toggle starts it again.
    EXPECT_FALSE(host.state().is_running("b"));
    choose("toggle:b");
    EXPECT_EQ(last_notification(), refused);
    taken.reset();
    choose("toggle:b");
    EXPECT_EQ(last_notification(), "notify Tessel Manager / Blog Started");
    EXPECT_EQ(running(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(TrayActionsTest, AChildThatEndedByItselfIsStartedAgain) {
    // quarlet refuses this configuration and ends at once: no start.
    write_servers({broken_site("a", "Broken", "[server]\nport = \"no number\"\n")});
    const auto refused = manager::start_server_process(host, host.state(), "a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Server exited: invalid type: string \"no number\", expected i32");
    EXPECT_TRUE(running().empty());
    choose("toggle:a");
    EXPECT_TRUE(running().empty());
    EXPECT_EQ(last_notification(),
              "notify Tessel Manager / Broken Failed to Start: Server exited: invalid type: string \"no number\", "
              "expected i32");

    // Fixed, started, and killed from outside: a toggle starts it again.
    site("a", "Broken");
    choose("toggle:a");
    const auto started = child("a");
    EXPECT_EQ(last_notification(), "notify Tessel Manager / Broken Started");
    ASSERT_EQ(::kill(started->id(), SIGKILL), 0);
    started->wait();
    EXPECT_FALSE(host.state().is_running("a"));
    choose("toggle:a");
    EXPECT_TRUE(host.state().is_running("a"));
    EXPECT_NE(child("a"), started) << "the stale entry is replaced";
    EXPECT_EQ(last_notification(), "notify Tessel Manager / Broken Started");
    choose("toggle:a");
    EXPECT_TRUE(running().empty());
    EXPECT_EQ(last_notification(), "notify Tessel Manager / Broken Stopped");
}

TEST_F(TrayActionsTest, AToggleThatCannotStartSaysWhy) {
    // No servers.json: the start fails and the server has no name.
    choose("toggle:a");
    EXPECT_TRUE(running().empty());
    EXPECT_EQ(outcome(), (std::vector<std::string>{"task", "host refresh_tray_menu",
                                                   "notify Tessel Manager / Server Failed to Start: "
                                                   "No servers found"}));

    // No web server executable beside the templates: the record still
    // names the server.
    FakeHost no_quarlet(dir / "data", dir / "no-quarlet");
    std::filesystem::create_directories(dir / "no-quarlet/bin");
    for (const char* name : {"default.html", "default.toml"}) {
        std::filesystem::copy_file(std::filesystem::path(TESSEL_MANAGER_RESOURCE_DIR) / "bin" / name,
                                   dir / "no-quarlet/bin" / name);
    }
    Journal log;
    RecordingShell local_shell(no_quarlet, log);
    write_servers({site("a", "My Site")});
    on_tray_menu_event(local_shell, "toggle:a");
    local_shell.join();
    EXPECT_EQ(log.lines().back(),
              "notify Tessel Manager / My Site Failed to Start: Failed to spawn: No such file or directory");
    EXPECT_TRUE(no_quarlet.state().registered_ids().empty());
}

}  // namespace
}  // namespace tessel::shell
