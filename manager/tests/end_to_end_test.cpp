// One server's whole life with the real quarlet from the resource folder
// beside where tessel-manager is built: saved, configured, started, asked for
// its page, logged, stopped.

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "common/json_writer.hpp"
#include "harness.hpp"
#include "log_files.hpp"
#include "records.hpp"
#include "server_record.hpp"
#include "test_support/http_client.hpp"
#include "test_support/temp_dir.hpp"

namespace tessel::manager {
namespace {

using testing::output_event;
using testing::status_event;

// Gives the form that Harness::run takes: the command's name, a space and its arguments as JSON on
// one line.
std::string command(std::string_view name, const nlohmann::json& args) {
    return std::string(name) + " " + json::write_compact(args);
}

TEST(EndToEnd, ASavedServerServesItsSiteAndStopsWithoutATrace) {
    // Stops at once with a plain reason if the program is not in place, instead of failing later
    // at the start.
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(TESSEL_MANAGER_RESOURCE_DIR) / "bin/quarlet"));
    tessel::testing::TempDir dir;
    // The number has to be known in advance, because it goes into the configuration and into the
    // lines expected later.
    const std::uint16_t port = tessel::testing::free_port();
    const std::string date = local_date_text();
    // Declared after dir and so destroyed before it: the harness is gone by the time its data
    // folder is removed.
    testing::Harness h(dir / "data", TESSEL_MANAGER_RESOURCE_DIR);

    const auto server = testing::server_record("site", "My Site", (dir / "site").string(), "", false, true);
    // The record is saved first, since the commands after it name the server by its id alone.
    ASSERT_EQ(h.run(command("save_server", {{"config", server_config_to_value(server)}})), "ok null");
    const std::string config = "[server]\naddress = \"\"\nport = " + std::to_string(port) + "\n";
    ASSERT_EQ(h.run(command("save_config_file", {{"id", "site"}, {"content", config}})), "ok null");

    ASSERT_EQ(h.run(command("start_server", {{"id", "site"}})), "ok null");
    const std::string serving = "Serving at http://localhost:" + std::to_string(port);
    // The request below needs a listening server, so the test waits for the serving line. If the
    // line does not come, the failure prints the server's log history.
    ASSERT_TRUE(h.wait_for_line(output_event("site", serving, "stdout"))) << h.run("get_log_history {\"id\":\"site\"}");

    const auto response = tessel::testing::http_get(port, "/");
    EXPECT_EQ(response.result_int(), 200);
    // The test puts no page into the site folder, yet the page served carries the record's name as
    // its title.
    EXPECT_NE(response.body().find("<title>My Site</title>"), std::string::npos);
    // The closing quote in the search text ties the match to the end of the logged line, so a
    // request for a longer path such as /icon would not count. The text before the match is left
    // open.
    const auto is_request_line = [](const std::string& l) {
        return l.starts_with("call emit server-output ") && l.find("webserver::api: GET /\"") != std::string::npos;
    };
    EXPECT_TRUE(h.wait_for(is_request_line));
    const auto list = h.run("get_servers");
    // The configuration has an empty address, and the list reports it as localhost with the port.
    EXPECT_NE(list.find("\"address\":\"localhost:" + std::to_string(port) + "\""), std::string::npos) << list;
    EXPECT_NE(list.find("\"running\":true"), std::string::npos) << list;

    // Fetched while the server runs: the id is needed after the stop to see that the process has
    // gone.
    const auto pid = h.child_pid("site");
    ASSERT_TRUE(pid);
    EXPECT_EQ(h.run(command("stop_server", {{"id", "site"}})), "ok null");
    EXPECT_TRUE(h.wait_for_line(status_event("site", "stopped"), 2));
    EXPECT_TRUE(testing::wait_until_gone(*pid)) << "no process and no zombie is left";
    EXPECT_TRUE(tessel::testing::port_is_closed(port));

    // Colour escapes are gone from the log; both the verbose start-up line
    // and the request line are in it.
    const auto log = files::read_utf8_file(dir / "data/TesselManager/My Site" / date / "tessel_sever.log");
    ASSERT_TRUE(log.ok()) << log.error().message;
    EXPECT_EQ(log->find('\x1b'), std::string::npos) << *log;
    EXPECT_NE(log->find(" INFO webserver::api: Server Root: "), std::string::npos) << *log;
    // The line feed in the search text shows that nothing follows the address on the stored line.
    EXPECT_NE(log->find(serving + "\n"), std::string::npos) << *log;
    EXPECT_NE(log->find(" INFO webserver::api: GET /\n"), std::string::npos) << *log;
    const auto history = h.run(command("get_log_history", {{"id", "site"}}));
    // The log keeps just the text of a line, so the history gives stdout as the stream and an
    // empty time.
    EXPECT_NE(history.find("{\"line\":\"" + serving + "\",\"stream\":\"stdout\",\"time\":\"\"}"), std::string::npos)
        << history;

    EXPECT_EQ(h.finish(), 0);
}

// A port that another server has taken, and a port that is no number:
// quarlet ends at once, and the start says so with quarlet's own line
// instead of announcing "running".
TEST(EndToEnd, AServerThatCannotListenHasNotStarted) {
    tessel::testing::TempDir dir;
    const std::uint16_t port = tessel::testing::free_port();
    // Has to live through the whole test, because the start of "second" must find this port in
    // use.
    const tessel::testing::TakenPort taken;
    // However loaded the machine: quarlet's serving line ends the wait.
    testing::Harness h(dir / "data", TESSEL_MANAGER_RESOURCE_DIR,
                       {.cwd = {}, .env = {{"TESSEL_TEST_SETTLE_MS", "60000"}}});
    const auto listening_on = [](std::uint16_t p) {
        return "[server]\naddress = \"\"\nport = " + std::to_string(p) + "\n";
    };
    // One site that works and two that fail at different points: "second" has a valid
    // configuration but a port in use, while "typo" has its port in quotes and fails when the
    // configuration is read.
    const std::pair<std::string, std::string> sites[] = {{"first", listening_on(port)},
                                                         {"second", listening_on(taken.port())},
                                                         {"typo", "[server]\naddress = \"\"\nport = \"8082\"\n"}};
    for (const auto& [id, config] : sites) {
        // The id also serves as the name and the folder, which keeps the three sites apart.
        const auto server = testing::server_record(id, id, (dir / id).string());
        ASSERT_EQ(h.run(command("save_server", {{"config", server_config_to_value(server)}})), "ok null");
        ASSERT_EQ(h.run(command("save_config_file", {{"id", id}, {"content", config}})), "ok null");
    }
    ASSERT_EQ(h.run(command("start_server", {{"id", "first"}})), "ok null");
    // The answer came after the serving line.
    EXPECT_EQ(h.count(output_event("first", "Serving at http://localhost:" + std::to_string(port), "stdout")), 1);

    struct Case {
        std::string id;
        std::string line;  // quarlet's last line on standard error
    };
    const Case cases[] = {
        {"second", "Error: Address already in use"},
        {"typo", "invalid type: string \"8082\", expected i32"},
    };
    // The message is a JSON string, so its inner quotes are escaped. For "typo" the answer reads:
    // error "Server exited: invalid type: string \"8082\", expected i32".
    for (const auto& c : cases) {
        EXPECT_EQ(h.run(command("start_server", {{"id", c.id}})),
                  "error " + json::write_compact(nlohmann::json("Server exited: " + c.line)))
            << c.id;
        // A count is enough here, because a "running" event that came before the answer would
        // already be in the harness's lines.
        EXPECT_EQ(h.count(status_event(c.id, "running")), 0) << c.id;
        EXPECT_FALSE(h.child_pid(c.id)) << c.id;
        // The output line and the "stopped" event are waited for, as they need not have arrived
        // when the answer does.
        EXPECT_TRUE(h.wait_for_line(output_event(c.id, c.line, "stderr"))) << c.id;
        EXPECT_TRUE(h.wait_for_line(status_event(c.id, "stopped"))) << c.id;
    }
    const auto list = h.run("get_servers");
    // Path and state are matched as one piece of text, so a false that belongs to another server
    // cannot satisfy the check.
    EXPECT_NE(list.find("\"path\":\"" + (dir / "second").string() + "\",\"running\":false"), std::string::npos) << list;
    EXPECT_EQ(tessel::testing::http_get(port, "/").result_int(), 200) << "the started one serves";
    // "first" is still running at this point; the manager has to end with 0 all the same.
    EXPECT_EQ(h.finish(), 0);
}

// A site folder with a dot in its name, existing or new, below a folder
// that is a site of its own: quarlet serves the dotted folder on its own
// port, and the folder above is neither served nor written to.
TEST(EndToEnd, AFolderWithADotInItsNameIsServedAsItself) {
    tessel::testing::TempDir dir;
    // Kept in a variable for the comparison byte by byte at the end. It makes the folder above a
    // site in its own right, one that could be picked by mistake.
    const std::string above = "[server]\naddress = \"\"\nport = " + std::to_string(tessel::testing::free_port()) + "\n";
    dir.write("sites/webconfig.toml", above);
    // Only example.com is made beforehand. new.example.com is missing when its server is saved, so
    // the loop covers both situations.
    std::filesystem::create_directories(dir / "sites/example.com");
    testing::Harness h(dir / "data", TESSEL_MANAGER_RESOURCE_DIR);
    for (const std::string folder : {"example.com", "new.example.com"}) {
        const std::uint16_t port = tessel::testing::free_port();
        const auto server = testing::server_record(folder, "Site " + folder, (dir / "sites" / folder).string());
        ASSERT_EQ(h.run(command("save_server", {{"config", server_config_to_value(server)}})), "ok null");
        const std::string config = "[server]\naddress = \"\"\nport = " + std::to_string(port) + "\n";
        ASSERT_EQ(h.run(command("save_config_file", {{"id", folder}, {"content", config}})), "ok null");
        ASSERT_EQ(h.run(command("start_server", {{"id", folder}})), "ok null");
        const std::string serving = "Serving at http://localhost:" + std::to_string(port);
        ASSERT_TRUE(h.wait_for_line(output_event(folder, serving, "stdout"))) << folder;
        const auto response = tessel::testing::http_get(port, "/");
        EXPECT_EQ(response.result_int(), 200) << folder;
        // Each round has its own title and port, so an answer from the wrong folder would show.
        EXPECT_NE(response.body().find("<title>Site " + folder + "</title>"), std::string::npos) << folder;
        const auto list = h.run("get_servers");
        EXPECT_NE(list.find("\"address\":\"localhost:" + std::to_string(port) + "\""), std::string::npos) << list;
        EXPECT_EQ(h.run(command("stop_server", {{"id", folder}})), "ok null");
        EXPECT_TRUE(h.wait_for_line(status_event(folder, "stopped"), 2)) << folder;
    }
    EXPECT_EQ(h.finish(), 0);
    // Read after the manager has ended, so that writes made up to its end are covered too. An
    // index.html here would mean that the folder above was treated as the site.
    EXPECT_EQ(*files::read_file(dir / "sites/webconfig.toml"), above);
    EXPECT_FALSE(std::filesystem::exists(dir / "sites/index.html"));
}

}  // namespace
}  // namespace tessel::manager
