// The command bodies of the server list, the configuration file, the
// openers and the settings, run through the command harness.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "platform/files.hpp"
#include "config_commands.hpp"
#include "scenario.hpp"
#include "server_files.hpp"
#include "server_list_commands.hpp"

namespace tessel::manager {
namespace {

using namespace std::chrono_literals;

using tessel::testing::TempDir;

// The UTF-8 bytes of an em dash, which takes the place of an address when no port can be read.
constexpr std::string_view kDash = "\xE2\x80\x94";

// The integer is printed as it stands, with no check against the range of real ports, so 0, -1 and
// 99999999999 all pass. What gives the dash is a port that is no integer (a string, 8080.0), a
// port outside the `server` table, a `server` that is no table, text that is not TOML or not
// UTF-8, and a missing file. None of these is an error to the caller.
TEST(ServerAddress, ReadsTheIntegerPortOfTheServerTable) {
    TempDir dir;
    const auto server = testing::server_record("a", "n", (dir / "site").string());
    const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
        {"[server]\nport = 8080\n", "localhost:8080"},
        {"[server]\naddress = \"\"\nport = 0\n", "localhost:0"},
        {"[server]\nport = -1\n", "localhost:-1"},
        {"[server]\nport = 99999999999\n", "localhost:99999999999"},
        {"server = { port = 5000 }\n", "localhost:5000"},
        {"[server]\nport = \"8080\"\n", kDash},
        {"[server]\nport = 8080.0\n", kDash},
        {"[server]\naddress = \"\"\n", kDash},
        {"port = 8080\n", kDash},
        {"server = 8080\n", kDash},
        {"[server\nport = 8080\n", kDash},
        {"[server]\nport = 8080\n\xFF", kDash},
        {std::nullopt, kDash},
    };
    for (const auto& [content, expected] : cases) {
        // Without this the case with no file would still find the one written by the case before
        // it.
        std::filesystem::remove(dir / "site/webconfig.toml");
        if (content) dir.write("site/webconfig.toml", *content);
        EXPECT_EQ(server_address(server), expected) << content.value_or("(no file)");
    }
}

// Ids need not be unique in a list: both records with the id `a` go, and the others stay in their
// order, "2" before "4". The comparison minds case, so `A` removes nothing.
TEST(RemoveServer, DropsEveryRecordOfTheIdAndKeepsTheOrder) {
    std::vector<ServerConfig> servers = {testing::server_record("a", "1", ""), testing::server_record("b", "2", ""),
                                         testing::server_record("a", "3", ""), testing::server_record("c", "4", "")};
    remove_server(servers, "a");
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].name, "2");
    EXPECT_EQ(servers[1].name, "4");
    remove_server(servers, "A");
    EXPECT_EQ(servers.size(), 2u);
}

TEST(ReadConfiguredPort, NamesTheTomlFaultWithItsPlace) {
    const auto port = read_configured_port("[server]\nport = = 1\n");
    ASSERT_FALSE(port.ok());
    EXPECT_TRUE(port.error().message.starts_with("TOML parse error at line 2, column ")) << port.error().message;
    // U+FEF7, which toml++ 3.3.0's whitespace test has no answer for, is
    // refused as a reader without that flaw refuses it, and read in a string.
    const auto flawed = read_configured_port("\xEF\xBB\xB7");
    ASSERT_FALSE(flawed.ok());
    EXPECT_EQ(flawed.error().message,
              "TOML parse error at line 1, column 1: Error while parsing root table: expected keys, tables, whitespace "
              "or comments, saw '\xEF\xBB\xB7'");
    // The backslash at the line's end makes the parser skip whitespace up to the next character,
    // so its whitespace test meets U+FEF7 here as well. This time the character belongs to a
    // string and the parse must go on to the port.
    const auto in_string = read_configured_port("[server]\nname = \"\"\"\\\n\xEF\xBB\xB7\"\"\"\nport = 8080 # \xC2\xA1\n");
    ASSERT_TRUE(in_string.ok()) << in_string.error().message;
    EXPECT_EQ(*in_string, 8080);
    // read_configured_port does not add this prefix itself. The answer of open_server_browser
    // carries both parts, as in `Failed to parse TOML: TOML parse error at line ...`.
    EXPECT_EQ(toml_error_text("x"), "Failed to parse TOML: x");
    EXPECT_EQ(browser_url(-1), "http://localhost:-1");
}


// Drives the commands in a harness process: a test lays out files, sends one line per command and
// compares the answer lines. Host calls are compared after finish(), when the harness has ended
// and can print no further `call` line.
class Commands : public testing::Scenario {
protected:
    // The list as it is on disk, byte for byte. The file must exist, since the result is
    // dereferenced without a check.
    std::string servers_file() { return *files::read_file(manager_folder() / "servers.json"); }
    // Wraps a record in the `config` key, under which save_server looks for it.
    static nlohmann::json config(const ServerConfig& server) { return {{"config", server_config_to_value(server)}}; }
};

// A missing list counts as an empty one for get_servers and delete_server, while the commands that
// need a record answer `No servers found`. The log history and the stop have answers of their own:
// an empty history and `Server not running`.
TEST_F(Commands, WithoutAServerListTheCommandsAnswerTheirTable) {
    auto& h = start_harness();
    EXPECT_EQ(h.run("get_servers"), "ok []");
    EXPECT_EQ(h.run(with_id("delete_server", "a")), "ok null");
    // Deleting from a missing list succeeds without writing an empty one: not even the data folder
    // is made. The empty call list at the end shows that the tray menu is not refreshed either.
    EXPECT_FALSE(std::filesystem::exists(data()));
    const std::string not_found = error("No servers found");
    for (const char* name : {"start_server", "read_config_file", "open_server_browser", "open_in_explorer",
                             "clear_logs"}) {
        EXPECT_EQ(h.run(with_id(name, "a")), not_found) << name;
    }
    EXPECT_EQ(h.run(command("save_config_file", {{"id", "a"}, {"content", "x"}})), not_found);
    EXPECT_EQ(h.run(with_id("get_log_history", "a")), "ok []");
    EXPECT_EQ(h.run(with_id("stop_server", "a")), error("Server not running"));
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(h.calls(), std::vector<std::string>{});
}

// Valid JSON of the wrong shape must not pass for an empty list, or the next save would write a
// list of one record over the user's file. Four commands hand on the parser's message:
// get_servers, save_server, delete_server and open_server_browser. The others here answer `Server
// not found`, even get_log_history, which gives an empty history when the list is missing.
TEST_F(Commands, AListThatDoesNotParseIsNeverOverwritten) {
    const std::string bad = "{\"not\":\"a list\"}";
    write_servers(bad);
    auto& h = start_harness();
    const std::string reader_error = error("invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_EQ(h.run("get_servers"), reader_error);
    EXPECT_EQ(h.run(command("save_server", config(testing::server_record("a", "A", site("a"))))), reader_error);
    EXPECT_EQ(h.run(with_id("delete_server", "a")), reader_error);
    EXPECT_EQ(h.run(with_id("open_server_browser", "a")), reader_error);
    for (const char* name : {"start_server", "read_config_file", "open_in_explorer", "clear_logs", "get_log_history"}) {
        EXPECT_EQ(h.run(with_id(name, "a")), error("Server not found")) << name;
    }
    EXPECT_EQ(h.run(command("save_config_file", {{"id", "a"}, {"content", "x"}})), error("Server not found"));
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(servers_file(), bad);
    EXPECT_EQ(h.calls(), std::vector<std::string>{});
}

// A file that cannot be read at all is told apart from one that does not parse: here
// open_in_explorer and get_log_history also answer with the cause, where a parse error gives
// `Server not found`.
TEST_F(Commands, AnUnreadableListAnswersTheReadError) {
    const auto list = manager_folder() / "servers.json";
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { write_servers("[]\xFF"); }, "stream did not contain valid UTF-8"},
        // A link to itself is no missing list: no empty list, no save over it.
        {[&] { std::filesystem::create_symlink("servers.json", list); }, "Too many levels of symbolic links"},
    };
    for (const auto& [make, message] : cases) {
        // The folder is emptied for each case, because create_symlink fails on a name that is
        // already taken by the file of the first case.
        std::filesystem::remove_all(manager_folder());
        std::filesystem::create_directories(manager_folder());
        make();
        // symlink_status looks at the link itself, where status would follow it into the loop. An
        // unchanged type at the end shows that no command put a regular file in the link's place.
        const auto before = std::filesystem::symlink_status(list).type();
        auto& h = start_harness();
        const std::string read_error = error(message);
        EXPECT_EQ(h.run("get_servers"), read_error) << message;
        EXPECT_EQ(h.run(command("save_server", config(testing::server_record("a", "A", site("a"))))), read_error);
        EXPECT_EQ(h.run(with_id("delete_server", "a")), read_error);
        EXPECT_EQ(h.run(with_id("open_in_explorer", "a")), read_error);
        EXPECT_EQ(h.run(with_id("get_log_history", "a")), read_error);
        EXPECT_EQ(h.finish(), 0);
        EXPECT_EQ(std::filesystem::symlink_status(list).type(), before) << message;
        EXPECT_EQ(h.calls(), std::vector<std::string>{}) << message;
    }
}

// A save replaces the first record with the same id where it stands, or appends when there is
// none; a delete drops all records of the id. The file is compared with the output of
// write_server_list, so order and fields both count.
TEST_F(Commands, SaveAndDeleteKeepTheListsOrder) {
    auto& h = start_harness();
    const auto save = [&](const ServerConfig& server) { return h.run(command("save_server", config(server))); };
    // The first save makes the folder and the file.
    EXPECT_EQ(save(testing::server_record("a", "One", site("one"))), "ok null");
    EXPECT_EQ(servers_file(), write_server_list({testing::server_record("a", "One", site("one"))}));
    EXPECT_TRUE(std::filesystem::exists(dir / "sites/one/index.html"));
    EXPECT_TRUE(std::filesystem::exists(dir / "sites/one/webconfig.toml"));

    // Written behind the running harness. The saves below keep these records, so each command must
    // work from the file and not from a list remembered since the first save. Two records share
    // the id `a`: saving `Three` replaces `One` and leaves `Two` in third place.
    write_servers({testing::server_record("a", "One", site("one")), testing::server_record("b", "B", site("b")),
                   testing::server_record("a", "Two", site("two"))});
    EXPECT_EQ(save(testing::server_record("a", "Three", site("three"), "", true)), "ok null");
    EXPECT_EQ(save(testing::server_record("", "Empty id", site("e"))), "ok null");
    // The same id as the save before, so this record takes the other's place and the list ends
    // with one of them.
    EXPECT_EQ(save(testing::server_record("", "Empty again", site("e"))), "ok null");
    EXPECT_EQ(servers_file(), write_server_list({testing::server_record("a", "Three", site("three"), "", true),
                                                 testing::server_record("b", "B", site("b")),
                                                 testing::server_record("a", "Two", site("two")),
                                                 testing::server_record("", "Empty again", site("e"))}));
    EXPECT_EQ(h.run(with_id("delete_server", "a")), "ok null");
    EXPECT_EQ(h.run(with_id("delete_server", "no such id")), "ok null");
    EXPECT_EQ(servers_file(), write_server_list({testing::server_record("b", "B", site("b")),
                                                 testing::server_record("", "Empty again", site("e"))}));
    // Five saves would not explain this number: it is four saves and two deletes. The delete of an
    // unknown id refreshes the menu as well.
    EXPECT_EQ(h.count("call refresh_tray_menu"), 6);

    // The entry: the record, its state and its address (b's files were never
    // made), keys in byte order.
    EXPECT_EQ(h.run("get_servers"),
              "ok [{\"address\":\"\xE2\x80\x94\",\"auto_start\":false,\"config_path\":\"\",\"id\":\"b\",\"name\":\"B\","
              "\"path\":\"" + site("b") + "\",\"running\":false,\"verbose\":false},"
              "{\"address\":\"localhost:8080\",\"auto_start\":false,\"config_path\":\"\",\"id\":\"\","
              "\"name\":\"Empty again\",\"path\":\"" + site("e") + "\",\"running\":false,\"verbose\":false}]");
    EXPECT_EQ(h.finish(), 0);
}

// Both saves fail for a reason that has nothing to do with the list, which must then keep its
// bytes. A record whose site could not be set up must not appear in it, and the tray menu has
// nothing new to show.
TEST_F(Commands, AFailedSaveLeavesTheListAlone) {
    write_servers({testing::server_record("b", "B", site("b"))});
    const std::string before = servers_file();
    // A regular file in the middle of the path makes the folder `file/a` impossible for every
    // user. A folder without write permission would not stop root.
    dir.write("sites/file", "not a folder");
    auto& h = start_harness();
    EXPECT_EQ(h.run(command("save_server", config(testing::server_record("a", "A", site("file/a"))))),
              error("Not a directory"));
    EXPECT_EQ(h.run(command("save_server", nlohmann::json{{"config", {{"id", "a"}}}})),
              error("invalid args `config` for command `save_server`: missing field `name`"));
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(servers_file(), before);
    EXPECT_EQ(h.calls(), std::vector<std::string>{});
}

// The content is stored and returned as plain text with no check that it is TOML: even `x` is
// saved. That lets a user store a half-finished configuration and come back to it.
TEST_F(Commands, ConfigurationFileIsReadAndSavedAsText) {
    write_servers({testing::server_record("a", "A", site("a")),
                   testing::server_record("page", "P", site("p") + "/index.html", "conf/web.toml"),
                   testing::server_record("a", "Shadowed", site("shadowed"))});
    dir.write("sites/p/index.html", "<p>");
    auto& h = start_harness();
    EXPECT_EQ(h.run(with_id("read_config_file", "a")), error("Configuration file not found"));
    // A missing folder is made; an empty content leaves an empty file.
    EXPECT_EQ(h.run(command("save_config_file", {{"id", "a"}, {"content", ""}})), "ok null");
    EXPECT_EQ(*files::read_file(dir / "sites/a/webconfig.toml"), "");
    EXPECT_EQ(h.run(command("save_config_file", {{"id", "a"}, {"content", "[server]\nport = 1\n\xC3\xA9"}})), "ok null");
    EXPECT_EQ(h.run(with_id("read_config_file", "a")), "ok \"[server]\\nport = 1\\n\xC3\xA9\"");
    // Two records have the id `a`, and the first one is used throughout; had any command taken the
    // last, this folder would have been made.
    EXPECT_FALSE(std::filesystem::exists(dir / "sites/shadowed"));

    // A path that names a file: its folder holds the configuration.
    EXPECT_EQ(h.run(command("save_config_file", {{"id", "page"}, {"content", "x"}})), "ok null");
    // The configuration name `conf/web.toml` is resolved from the folder of index.html, and the
    // missing folder `conf` inside it is made as well.
    EXPECT_EQ(*files::read_file(dir / "sites/p/conf/web.toml"), "x");

    // The byte 0xFF occurs nowhere in UTF-8. The read refuses the whole file rather than replace
    // the byte, since saving the altered text back would change the file.
    dir.write("sites/a/webconfig.toml", "bad \xFF");
    EXPECT_EQ(h.run(with_id("read_config_file", "a")), error("stream did not contain valid UTF-8"));
    EXPECT_EQ(h.run(with_id("read_config_file", "b")), error("Server not found"));
    EXPECT_EQ(h.finish(), 0);
}

// Renaming a new file onto the link's name would leave a regular file there and the old text in
// the shared file. The save has to find the link's target and write that.
TEST_F(Commands, SavingALinkedConfigurationKeepsTheLink) {
    write_servers({testing::server_record("a", "A", site("a"))});
    const auto target = dir.write("shared/web.toml", "old");
    std::filesystem::create_directories(dir / "sites/a");
    // The link text is resolved from the folder that holds the link: two steps up from sites/a is
    // the test's own folder, which contains `shared`.
    std::filesystem::create_symlink("../../shared/web.toml", dir / "sites/a/webconfig.toml");
    auto& h = start_harness();
    EXPECT_EQ(h.run(command("save_config_file", {{"id", "a"}, {"content", "new"}})), "ok null");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "sites/a/webconfig.toml"));
    EXPECT_EQ(*files::read_file(target), "new");
    EXPECT_EQ(h.finish(), 0);
}

// The file is read again at each call, so the test can rewrite it under the running harness. Where
// the server list shows one dash for all faults, this command tells them apart: no file, no
// integer port in the `server` table, or text that is not TOML.
TEST_F(Commands, OpenServerBrowserOpensTheConfiguredAddress) {
    write_servers({testing::server_record("a", "A", site("a"))});
    auto& h = start_harness();
    const auto file = dir / "sites/a/webconfig.toml";
    EXPECT_EQ(h.run(with_id("open_server_browser", "a")), error("Config file not found at \"" + file.string() + "\""));
    const std::pair<std::string_view, std::string> cases[] = {
        {"[server]\nport = 8080\n", "ok null"},
        {"[server]\nport = \"8080\"\n", error("Port not found in [server] section of config file")},
        {"[other]\nport = 1\n", error("Port not found in [server] section of config file")},
    };
    for (const auto& [content, answer] : cases) {
        dir.write("sites/a/webconfig.toml", content);
        EXPECT_EQ(h.run(with_id("open_server_browser", "a")), answer) << content;
    }
    dir.write("sites/a/webconfig.toml", "[server\n");
    EXPECT_TRUE(h.run(with_id("open_server_browser", "a")).starts_with("error \"Failed to parse TOML: TOML parse error"));
    dir.write("sites/a/webconfig.toml", "[server]\nport = -1\n");
    // The harness prints no answer to a directive, hence send and not run. It takes its lines in
    // order, so the failure is set before the next command starts.
    h.send("#fail-open no handler for this URL");
    EXPECT_EQ(h.run(with_id("open_server_browser", "a")), error("no handler for this URL"));
    EXPECT_EQ(h.finish(), 0);
    // The call for port -1 is listed although the host refused it: the URL is built and tried
    // without a range check, and the host's error becomes the answer.
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"open_url http://localhost:8080", "open_url http://localhost:-1"}));
}

// The type of the path on disk decides, not its look: page.html is a file, so its folder is
// opened, while example.com is a folder and is opened itself. Taking the dot for a file extension
// would open `sites` instead.
TEST_F(Commands, OpenInExplorerOpensTheFolderOfThePath) {
    write_servers({testing::server_record("folder", "F", site("f")),
                   testing::server_record("file", "P", site("f") + "/page.html"),
                   testing::server_record("dotted", "D", site("example.com")),
                   testing::server_record("relative", "R", "sites/f"),
                   testing::server_record("missing", "M", "no/such/place")});
    dir.write("sites/f/page.html", "<p>");
    std::filesystem::create_directories(dir / "sites/example.com");
    // The relative record `sites/f` is resolved against this working folder, and the host then
    // gets the same path as for the record `folder`. The error for `no/such/place` shows the
    // resolved path too.
    auto& h = start_harness({.cwd = dir.path(), .env = {}});
    for (const char* id : {"folder", "file", "dotted", "relative"}) {
        EXPECT_EQ(h.run(with_id("open_in_explorer", id)), "ok null") << id;
    }
    EXPECT_EQ(h.run(with_id("open_in_explorer", "missing")),
              error("Path does not exist: " + (dir / "no/such/place").string()));
    h.send("#fail-open no file manager");
    EXPECT_EQ(h.run(with_id("open_in_explorer", "folder")), error("no file manager"));
    EXPECT_EQ(h.finish(), 0);
    // Six commands but five calls: a path that does not exist is refused before the host is asked,
    // while the open that fails in the host is still recorded.
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"open_path " + site("f"), "open_path " + site("f"),
                                                   "open_path " + site("example.com"), "open_path " + site("f"),
                                                   "open_path " + site("f")}));
}

// A site folder with a dot in its name, existing or new, is the site's own
// folder for every command, also where the folder above is a site of its
// own on another port: nothing is read from or written into that one.
TEST_F(Commands, AFolderWithADotInItsNameIsTheSitesOwn) {
    // Port 5001 acts as a tracer: it can turn up in an answer only if a command has read the
    // configuration one folder too high.
    const std::string above = "[server]\naddress = \"\"\nport = 5001\n";
    dir.write("sites/webconfig.toml", above);
    std::filesystem::create_directories(dir / "sites/example.com");
    auto& h = start_harness();
    struct Case {
        std::string id;
        std::string folder;
        int port;
    };
    // `new.example.com` is not on disk before its save, so there is no folder to look at yet, and
    // the save must still take the name for a folder and not for a file inside `sites`.
    const Case cases[] = {{"existing", "example.com", 5002}, {"new", "new.example.com", 5003}};
    for (const auto& c : cases) {
        EXPECT_EQ(h.run(command("save_server", config(testing::server_record(c.id, c.id, site(c.folder))))), "ok null");
        // The save lays down the default configuration with the record's name filled in. Name and
        // id are the same here, which is why c.id serves as the name.
        EXPECT_EQ(*files::read_file(dir / "sites" / c.folder / "webconfig.toml"),
                  fill_name_placeholder(*files::read_file(bin() / "default.toml"), c.id))
            << c.folder;
        EXPECT_TRUE(std::filesystem::exists(dir / "sites" / c.folder / "index.html")) << c.folder;
        const std::string own = "[server]\naddress = \"\"\nport = " + std::to_string(c.port) + "\n";
        EXPECT_EQ(h.run(command("save_config_file", {{"id", c.id}, {"content", own}})), "ok null");
        EXPECT_EQ(h.run(with_id("read_config_file", c.id)), "ok " + json::write_compact(nlohmann::json(own)));
        EXPECT_EQ(*files::read_file(dir / "sites" / c.folder / "webconfig.toml"), own);
        EXPECT_EQ(h.run(with_id("open_server_browser", c.id)), "ok null");
        EXPECT_EQ(h.run(with_id("open_in_explorer", c.id)), "ok null");
    }
    // The list works out its addresses on its own path through the code, so it is checked apart
    // from the openers: each site shows its own port and neither shows 5001.
    const auto list = h.run("get_servers");
    EXPECT_NE(list.find("\"address\":\"localhost:5002\""), std::string::npos) << list;
    EXPECT_NE(list.find("\"address\":\"localhost:5003\""), std::string::npos) << list;
    EXPECT_EQ(list.find("localhost:5001"), std::string::npos) << list;
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"refresh_tray_menu", "open_url http://localhost:5002",
                                                   "open_path " + site("example.com"), "refresh_tray_menu",
                                                   "open_url http://localhost:5003",
                                                   "open_path " + site("new.example.com")}));
    // The folder above holds what it held.
    EXPECT_EQ(*files::read_file(dir / "sites/webconfig.toml"), above);
    std::vector<std::string> above_entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "sites")) {
        above_entries.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order. Comparing the complete listing also catches a stray
    // file, such as an index.html made beside the site folders.
    std::sort(above_entries.begin(), above_entries.end());
    EXPECT_EQ(above_entries, (std::vector<std::string>{"example.com", "new.example.com", "webconfig.toml"}));
}

// The first read finds no file, answers the defaults and stores them, without a stamp. A save sets
// `lastModified` from the clock and ignores the value sent, be it 5 or null.
TEST_F(Commands, SettingsAreCreatedReadAndStamped) {
    auto& h = start_harness();
    EXPECT_EQ(h.run("get_app_settings"), "ok {\"autostart\":false,\"startHidden\":false}");
    EXPECT_EQ(*files::read_file(manager_folder() / "settings.json"),
              "{\n  \"autostart\": false,\n  \"startHidden\": false\n}");

    // The harness is another process but reads the same system clock, so its stamp must lie
    // between a reading before the save and one after it. Rounding down keeps `before` from
    // passing a stamp taken within the same millisecond.
    const auto now_ms = [] {
        return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    for (const nlohmann::json& sent_stamp : {nlohmann::json(5), nlohmann::json(nullptr)}) {
        // The folder may vanish while the application runs.
        std::filesystem::remove_all(manager_folder());
        const auto before = now_ms();
        EXPECT_EQ(h.run(command("save_app_settings",
                                {{"settings", {{"autostart", true}, {"startHidden", false}, {"lastModified", sent_stamp}}}})),
                  "ok null");
        const auto after = now_ms();
        const auto answer = h.run("get_app_settings");
        ASSERT_TRUE(answer.starts_with("ok {\"autostart\":true,\"startHidden\":false,\"lastModified\":")) << answer;
        // `lastModified` is the last key, so its number follows the last colon of the answer;
        // stoll stops by itself at the closing brace.
        const auto stamp = std::stoll(answer.substr(answer.rfind(':') + 1));
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
    EXPECT_EQ(h.run(command("save_app_settings", {{"settings", {{"autostart", true}}}})),
              error("invalid args `settings` for command `save_app_settings`: missing field `startHidden`"));

    // The text has 18 characters, and the parser can tell that a field is missing only at the
    // closing brace, hence column 18. The defaults are for a missing file: one that does not parse
    // is reported and left on disk.
    const std::string invalid = "{\"autostart\":true}";
    dir.write("data/TesselManager/settings.json", invalid);
    EXPECT_EQ(h.run("get_app_settings"), error("missing field `startHidden` at line 1 column 18"));
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(*files::read_file(manager_folder() / "settings.json"), invalid);
}

// settings.json linked elsewhere: a regular file there is written through;
// anything else is refused by the save as by the read, and stays.
TEST_F(Commands, SettingsAreSavedThroughALinkOnlyToARegularFile) {
    std::filesystem::create_directories(manager_folder());
    const auto settings = manager_folder() / "settings.json";
    const auto fifo = dir / "elsewhere/fifo";
    std::filesystem::create_directories(fifo.parent_path());
    // Opening a FIFO waits for a process at the other end, so a command that simply opened it
    // would hang the harness. It has to be refused for its type.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, settings);
    auto& h = start_harness();
    const std::string save = command("save_app_settings", {{"settings", {{"autostart", true}, {"startHidden", false}}}});
    EXPECT_EQ(h.run("get_app_settings"), error("Not a regular file"));
    EXPECT_EQ(h.run(save), error("Not a regular file"));
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_symlink(settings));

    std::filesystem::remove(settings);
    // This link leads to itself, so following it ends in an error and not at a missing file. A
    // save that took it for missing would put a new file in the link's place.
    std::filesystem::create_symlink("settings.json", settings);
    EXPECT_EQ(h.run(save), error("Too many levels of symbolic links"));
    EXPECT_TRUE(std::filesystem::is_symlink(settings));

    std::filesystem::remove(settings);
    const auto regular = dir.write("elsewhere/settings.json", "{\"autostart\":false,\"startHidden\":false}");
    // Now the link leads to a regular file, so the save goes through. Reading the settings back
    // shows the new values while the link is still a link.
    std::filesystem::create_symlink(regular, settings);
    EXPECT_EQ(h.run(save), "ok null");
    EXPECT_TRUE(std::filesystem::is_symlink(settings));
    EXPECT_TRUE(h.run("get_app_settings").starts_with("ok {\"autostart\":true,\"startHidden\":false,"));
    EXPECT_EQ(h.finish(), 0);
}

// The splash window is closed first; the main window is then shown and focused unless
// `startHidden` is set. Settings that do not parse count as not hidden, so a damaged file cannot
// keep the application out of sight. A window that does not exist leaves just its lookup, as in
// `window main` without `main: show`.
TEST_F(Commands, CloseSplashShowsTheMainWindowUnlessStartingHidden) {
    struct Case {
        std::optional<std::string> settings;
        std::vector<std::string> windows;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {std::nullopt,
         {"splashscreen", "main"},
         {"window splashscreen", "splashscreen: close", "window main", "main: show", "main: set_focus"}},
        {"{\"autostart\":false,\"startHidden\":true}", {"main"}, {"window splashscreen"}},
        {"not json", {"main"}, {"window splashscreen", "window main", "main: show", "main: set_focus"}},
        {std::nullopt, {}, {"window splashscreen", "window main"}},
    };
    for (const auto& c : cases) {
        // Removes the settings of the case before, so that the cases with no settings really start
        // without a file.
        std::filesystem::remove_all(data());
        if (c.settings) dir.write("data/TesselManager/settings.json", *c.settings);
        auto& h = start_harness();
        for (const auto& window : c.windows) h.send("#window " + window);
        EXPECT_EQ(h.run("close_splash"), "ok null");
        EXPECT_EQ(h.finish(), 0);
        EXPECT_EQ(h.calls(), c.calls) << c.settings.value_or("(no settings)");
        // Closing the splash also stores the defaults when there is no file, but leaves `not json`
        // as it was.
        EXPECT_EQ(*files::read_file(manager_folder() / "settings.json"),
                  c.settings.value_or("{\n  \"autostart\": false,\n  \"startHidden\": false\n}"));
    }
}

// A failed `show` does not stop `set_focus`, and the command still answers ok: the failures of
// window requests do not reach the caller.
TEST_F(Commands, AWindowRequestThatFailsIsDropped) {
    auto& h = start_harness();
    h.send("#window main");
    h.send("#fail-window the window is gone");
    EXPECT_EQ(h.run("close_splash"), "ok null");
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"window splashscreen", "window main", "main: show", "main: set_focus"}));
}

// A C string ends at its first NUL byte, so the system would see the path `a\0b` as `a` and the
// command would work on a folder that the record does not name. The commands refuse it, and so
// they do for a configuration name such as `x\0y`.
TEST_F(Commands, APathWithANulByteNamesNoPlace) {
    auto& h = start_harness();
    // The length of 2 is given because a string built from the literal alone would stop at the NUL
    // and be empty.
    const std::string cut_short = site("a") + std::string("\0b", 2);
    EXPECT_EQ(h.run(command("save_server", config(testing::server_record("a", "A", cut_short)))),
              error("Path contains a NUL character"));
    EXPECT_EQ(h.run(command("save_server", config(testing::server_record("a", "A", site("a"), std::string("x\0y", 3))))),
              error("Configuration file name contains a NUL character"));
    // The refusal comes before anything is made on disk: no site folder at the shortened path, and
    // no list with the record in it.
    EXPECT_FALSE(std::filesystem::exists(dir / "sites"));
    EXPECT_FALSE(std::filesystem::exists(manager_folder() / "servers.json"));
    // A record that got into the file some other way.
    write_servers({testing::server_record("a", "A", cut_short)});
    for (const char* name : {"start_server", "read_config_file", "open_in_explorer", "open_server_browser"}) {
        EXPECT_EQ(h.run(with_id(name, "a")), error("Path contains a NUL character")) << name;
    }
    EXPECT_EQ(h.run(command("save_config_file", {{"id", "a"}, {"content", "x"}})), error("Path contains a NUL character"));
    // One such record does not spoil the list: get_servers still answers and shows the dash for
    // it.
    EXPECT_NE(h.run("get_servers").find("\"address\":\"\xE2\x80\x94\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "sites"));
    EXPECT_EQ(h.finish(), 0);
}

// A FIFO with no writer blocks a plain open for reading. get_servers reads the configuration of
// each site for its address, so one such file would hold up the whole list; it gets the dash, and
// the commands on the file itself get an error.
TEST_F(Commands, AConfigurationFileThatIsNoRegularFileAnswersAtOnce) {
    write_servers({testing::server_record("a", "A", site("a"))});
    std::filesystem::create_directories(dir / "sites/a");
    ASSERT_EQ(::mkfifo((dir / "sites/a/webconfig.toml").c_str(), 0600), 0);
    auto& h = start_harness();
    EXPECT_NE(h.run("get_servers").find("\"address\":\"\xE2\x80\x94\""), std::string::npos);
    const std::string refused = error("Not a regular file");
    EXPECT_EQ(h.run(with_id("read_config_file", "a")), refused);
    EXPECT_EQ(h.run(with_id("open_server_browser", "a")), refused);
    EXPECT_EQ(h.run(command("save_config_file", {{"id", "a"}, {"content", "x"}})), refused);
    EXPECT_EQ(h.finish(), 0);
}

TEST_F(Commands, SavingAConfigurationDecidesAsAPlainWriteWould) {
    write_servers({testing::server_record("a", "A", site("a")), testing::server_record("b", "B", site("b"))});
    const auto file = dir.write("sites/a/webconfig.toml", "old");
    const auto link = dir / "elsewhere.toml";
    // A second name for the same file. Renaming a new file onto webconfig.toml would split the two
    // and leave `old` under this name, so a file with several links has to be written in place.
    std::filesystem::create_hard_link(file, link);
    std::filesystem::permissions(file, std::filesystem::perms(0640));
    auto& h = start_harness();
    // Its mode and its hard link stay.
    EXPECT_EQ(h.run(command("save_config_file", {{"id", "a"}, {"content", "new"}})), "ok null");
    EXPECT_EQ(*files::read_file(link), "new");
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640));
    // A file of its own keeps its mode across the atomic replacement.
    const auto own = dir.write("sites/b/webconfig.toml", "old");
    std::filesystem::permissions(own, std::filesystem::perms(0600));
    EXPECT_EQ(h.run(command("save_config_file", {{"id", "b"}, {"content", "new"}})), "ok null");
    EXPECT_EQ(*files::read_file(own), "new");
    EXPECT_EQ(std::filesystem::status(own).permissions(), std::filesystem::perms(0600));
    if (::geteuid() != 0) {
        // Permissions bind only a user who is not root.
        std::filesystem::permissions(file, std::filesystem::perms(0444));
        // The folder is still writable here, so replacing the file by a rename would succeed. The
        // save must go by the file's own mode, as a plain write does, and refuse.
        EXPECT_EQ(h.run(command("save_config_file", {{"id", "a"}, {"content", "refused"}})),
                  error("Permission denied"));
        EXPECT_EQ(*files::read_file(file), "new");
        // A writable file in a folder that allows no new file.
        std::filesystem::permissions(file, std::filesystem::perms(0644));
        // No temporary file can be made in this folder, yet a plain write needs permission on the
        // file alone, so the save still has to succeed.
        std::filesystem::permissions(dir / "sites/a", std::filesystem::perms(0555));
        EXPECT_EQ(h.run(command("save_config_file", {{"id", "a"}, {"content", "in place"}})), "ok null");
        // Write permission comes back before the checks; without it a user who is not root could
        // not delete the file in this folder afterwards.
        std::filesystem::permissions(dir / "sites/a", std::filesystem::perms(0755));
        EXPECT_EQ(*files::read_file(file), "in place");
    }
    EXPECT_EQ(h.finish(), 0);
}

// The name is filled into a `#` comment on the first line of the new configuration. A line break
// in it would end the comment, and the rest would be read as TOML, with a port of 1.
TEST_F(Commands, ANameWithLineBreaksCannotChangeTheConfiguration) {
    auto& h = start_harness();
    const std::string name = "Evil\nport = 1\r\n[server.x]\x0b";
    EXPECT_EQ(h.run(command("save_server", config(testing::server_record("a", name, site("a"))))), "ok null");
    const std::string text = *files::read_file(dir / "sites/a/webconfig.toml");
    // Each control character becomes one space: `\n` gives one, `\r\n` gives two, and `\x0b` gives
    // the one before the full stop.
    EXPECT_TRUE(text.starts_with("# quarlet configuration for Evil port = 1  [server.x] .\n")) << text;
    // 8080 is the port of the default configuration, so the `port = 1` in the name has had no
    // effect.
    EXPECT_NE(h.run("get_servers").find("\"address\":\"localhost:8080\""), std::string::npos);
    EXPECT_EQ(h.finish(), 0);
}

// Reading missing settings writes the defaults, which can collide with a save on another thread.
// If the reader finds no file, the save writes one and the reader then stores its defaults over
// it, the user's settings are lost. Whichever thread comes first, the saved values must be there
// at the end. The overlap is a matter of chance, hence the 50 rounds.
TEST_F(Commands, DefaultSettingsNeverReplaceAConcurrentSave) {
    auto& h = start_harness();
    const auto settings = manager_folder() / "settings.json";
    const std::string save = command("&save_app_settings", {{"settings", {{"autostart", true}, {"startHidden", true}}}});
    for (int round = 0; round < 50; ++round) {
        // The defaults are written only where no file exists, so each round has to begin without
        // one.
        std::filesystem::remove(settings);
        // Both commands create missing settings, so they take turns in racing the save.
        h.send(round % 2 == 0 ? "&get_app_settings" : "&close_splash");
        h.send(save);
        h.send("#join");
        // `#join` itself prints nothing. The harness reaches this line only after both threads
        // have ended, so its echo tells the test that the file is final; the number sets it apart
        // from the markers of earlier rounds.
        h.send("#echo round " + std::to_string(round));
        ASSERT_TRUE(h.wait_for_line("echo round " + std::to_string(round)));
        const auto stored = parse_app_settings(*files::read_file(settings));
        ASSERT_TRUE(stored.ok());
        // The defaults have both switches off and no stamp, so each of the three conditions fails
        // if they were written last.
        EXPECT_TRUE(stored->autostart && stored->start_hidden && stored->last_modified) << "round " << round;
    }
    EXPECT_EQ(h.finish(), 0);
}

// A save reads the list, changes it and writes it all back. If two overlap, the later write drops
// the other's record, unless the whole sequence is held under a lock that other processes respect
// too.
TEST_F(Commands, TwoProcessesSavingAtOnceLoseNoRecord) {
    auto& first = start_harness();
    // A second process on the same data folder: a mutex inside one process would not keep these
    // two apart.
    testing::Harness second(data(), resources());
    constexpr int kEach = 40;
    for (int i = 0; i < kEach; ++i) {
        for (auto* h : {&first, &second}) {
            const std::string id = (h == &first ? "first-" : "second-") + std::to_string(i);
            // The `&` makes the saves overlap within each process as well. All of them name the
            // same site folder, so setting it up must also bear being done several times at once.
            h->send(command("&save_server", config(testing::server_record(id, id, site("shared")))));
        }
    }
    // Both processes must have answered all of their saves before either is ended; an error answer
    // would not count towards the 40.
    for (auto* h : {&first, &second}) EXPECT_TRUE(h->wait_for_line("&ok null", kEach, 120s));
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(second.finish(), 0);
    const auto stored = parse_server_list(servers_file());
    ASSERT_TRUE(stored.ok());
    // No id occurs twice, so 2 x 40 saves must leave 80 records; a smaller number means that one
    // write has undone another.
    EXPECT_EQ(stored->size(), 2u * kEach);
}

// The name of a temporary file carries the id of the process that writes it. The sweep removes
// those whose process is gone, spares those of a running process, which may be about to rename
// them, and leaves names of another form alone.
TEST_F(Commands, AbandonedTemporariesAreSweptAtTheStart) {
    // A process id that no longer names a process.
    const pid_t dead = ::fork();
    // The child ends at once through _exit, which does not flush the output buffers copied from
    // the test process. The waitpid that follows matters: until it is reaped, an ended child keeps
    // its id and would still look alive.
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const auto abandoned = dir.write("data/TesselManager/.servers.json.tmp-" + std::to_string(dead) + "-0", "half");
    // The test's own process runs throughout, so this file counts as in use even though the
    // harness did not write it.
    const auto live = dir.write("data/TesselManager/.settings.json.tmp-" + std::to_string(::getpid()) + "-3", "busy");
    const auto other = dir.write("data/TesselManager/.notes.tmp-x", "not ours");
    auto& h = start_harness();
    // The harness sweeps before it reads its first line, so once this answer is there the files
    // can be checked.
    EXPECT_EQ(h.run("get_servers"), "ok []");
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace tessel::manager
