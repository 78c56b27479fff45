// Starting and stopping children through the command harness, with a shell
// script standing in for quarlet.

#include "server_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>

#include "common/json_writer.hpp"
#include "platform/files.hpp"
#include "log_files.hpp"
#include "fake_host.hpp"
#include "scenario.hpp"

namespace tessel::manager {
namespace {

using namespace std::chrono_literals;

using testing::Harness;
using testing::output_event;
using testing::server_record;
using testing::status_event;

// The line by which quarlet says it listens: a start counts from there.
constexpr std::string_view kServing = "echo 'Serving at http://localhost:1'\n";

// Prints its arguments and a line on standard error, says it serves, then
// waits to be killed.
const std::string kEchoArguments = "printf 'args'; for a in \"$@\"; do printf ' <%s>' \"$a\"; done; printf '\\n'\n"
                                   "printf 'on stderr\\n' >&2\n" +
                                   std::string(kServing) + "exec sleep 120\n";

class ServerProcesses : public testing::Scenario {};

TEST(ServerArguments, RootIsTheServerFolderJoinedWithConfigPath) {
    tessel::testing::TempDir dir;
    std::filesystem::create_directories(dir / "example.com");
    dir.write("site/index.html", "");
    const auto lookup = [&dir](const std::string& name) -> std::optional<std::string> {
        if (name == "WWW") return "/srv/www";
        if (name == "T") return dir.path().string();
        return std::nullopt;
    };
    const std::string t = dir.path().string();
    using Args = std::vector<std::string>;
    const std::pair<ServerConfig, Args> cases[] = {
        {server_record("a", "n", "/srv/site"), {"-r", "/srv/site"}},
        {server_record("a", "n", "/srv/site", "webconfig.toml"), {"-r", "/srv/site/webconfig.toml"}},
        {server_record("a", "n", "/srv/site/", "conf/web.toml"), {"-r", "/srv/site/conf/web.toml"}},
        {server_record("a", "n", "/srv/site", "/etc/web.toml"), {"-r", "/etc/web.toml"}},
        {server_record("a", "n", "%WWW%/my site", "", false, true), {"-r", "/srv/www/my site", "-v"}},
        {server_record("a", "n", "$WWW/x"), {"-r", "/srv/www/x"}},
        {server_record("a", "n", "~/x"), {"-r", "/home/u/x"}},
        {server_record("a", "n", "$UNSET/x"), {"-r", "$UNSET/x"}},
        {server_record("a", "n", ""), {"-r", ""}},
        // A folder is the root whatever its name; a file stands for its
        // folder (the web server would take it for its configuration).
        {server_record("a", "n", "$T/example.com"), {"-r", t + "/example.com"}},
        {server_record("a", "n", "$T/example.com", "webconfig.toml"), {"-r", t + "/example.com/webconfig.toml"}},
        {server_record("a", "n", "$T/new.example.com"), {"-r", t + "/new.example.com"}},
        {server_record("a", "n", "$T/site/index.html"), {"-r", t + "/site"}},
        {server_record("a", "n", "$T/site/index.html", "web.toml"), {"-r", t + "/site/web.toml"}},
    };
    for (const auto& [server, expected] : cases) {
        EXPECT_EQ(server_arguments(server, lookup, "/home/u"), expected) << server.path << " " << server.config_path;
    }
}

TEST_F(ServerProcesses, StartRunsQuarletWithItsArgumentsAndAnnouncesIt) {
    fake_quarlet(kEchoArguments);
    write_servers({server_record("plain", "Plain", site("plain")),
                   server_record("named", "Named", site("with space"), "webconfig.toml", false, true),
                   server_record("env", "Env", "$SITES_FOR_TEST/env")});
    auto& h = start_harness({.cwd = {}, .env = {{"SITES_FOR_TEST", (dir / "sites").string()}}});

    struct Case {
        std::string id;
        std::string folder;
        std::string args_line;
    };
    const Case cases[] = {
        {"plain", "plain", "args <-r> <" + site("plain") + ">"},
        {"named", "with space", "args <-r> <" + site("with space") + "/webconfig.toml> <-v>"},
        {"env", "env", "args <-r> <" + site("env") + ">"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(h.run(with_id("start_server", c.id)), "ok null");
        EXPECT_TRUE(h.wait_for_line(output_event(c.id, c.args_line, "stdout"))) << c.id;
        EXPECT_TRUE(h.wait_for_line(output_event(c.id, "on stderr", "stderr"))) << c.id;
        EXPECT_TRUE(std::filesystem::exists(dir / "sites" / c.folder / "index.html")) << c.id;
        EXPECT_TRUE(std::filesystem::exists(dir / "sites" / c.folder / "webconfig.toml")) << c.id;
    }
    // The answer comes after the event and the tray refresh.
    const auto lines = h.lines();
    const auto running = std::find(lines.begin(), lines.end(), status_event("plain", "running"));
    ASSERT_NE(running, lines.end());
    const auto refresh = std::find(running, lines.end(), "call refresh_tray_menu");
    EXPECT_LT(refresh, std::find(running, lines.end(), "ok null"));

    // After the "running" event the list shows the server registered.
    const auto list = h.run("get_servers");
    EXPECT_NE(list.find("\"id\":\"plain\",\"name\":\"Plain\",\"path\":\"" + site("plain") + "\",\"running\":true"),
              std::string::npos)
        << list;
    EXPECT_EQ(h.finish(), 0);
}

TEST_F(ServerProcesses, FailedStartsAnswerTheirMessageAndSendNothing) {
    write_servers({server_record("a", "A", site("a")), server_record("under-file", "F", site("file.txt/x"))});
    dir.write("sites/file.txt", "a file, not a folder");
    auto& h = start_harness();
    const auto servers_json = manager_folder() / "servers.json";
    const std::string valid = *files::read_file(servers_json);

    struct Case {
        std::optional<std::string> list;  // servers.json; nullopt: none
        std::string id;
        std::string answer;
    };
    const Case cases[] = {
        {std::nullopt, "a", "No servers found"},
        {"not json", "a", "Server not found"},
        {valid, "A", "Server not found"},
        {"[]\xFF", "a", "stream did not contain valid UTF-8"},
        {valid, "under-file", "Not a directory"},
        // No quarlet in the resource folder.
        {valid, "a", "Failed to spawn: No such file or directory"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(servers_json);
        if (c.list) write_servers(*c.list);
        EXPECT_EQ(h.run(with_id("start_server", c.id)), error(c.answer)) << c.id;
    }
    // The files were made before the spawn failed.
    EXPECT_TRUE(std::filesystem::exists(dir / "sites/a/index.html"));
    EXPECT_TRUE(std::filesystem::exists(dir / "sites/a/webconfig.toml"));

    fake_quarlet(kEchoArguments);
    std::filesystem::permissions(bin() / "quarlet", std::filesystem::perms::owner_read);
    EXPECT_EQ(h.run(with_id("start_server", "a")), error("Failed to spawn: Permission denied"));
    EXPECT_EQ(h.run(with_id("stop_server", "a")), error("Server not running"));
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(h.calls(), std::vector<std::string>{});
}

TEST_F(ServerProcesses, AStartOfARunningServerFailsButMakesMissingFiles) {
    fake_quarlet(kEchoArguments);
    write_servers({server_record("a", "A", site("a"))});
    auto& h = start_harness();
    EXPECT_EQ(h.run(with_id("start_server", "a")), "ok null");
    std::filesystem::remove(dir / "sites/a/index.html");
    EXPECT_EQ(h.run(with_id("start_server", "a")), error("Server already running"));
    EXPECT_TRUE(std::filesystem::exists(dir / "sites/a/index.html"));
    EXPECT_EQ(h.count(status_event("a", "running")), 1);
    EXPECT_EQ(h.finish(), 0);
}

TEST_F(ServerProcesses, ParallelStartsOfOneServerStartOneChild) {
    fake_quarlet(kEchoArguments);
    write_servers({server_record("a", "A", site("a"))});
    auto& h = start_harness();
    constexpr int kStarts = 6;
    const std::string start = with_id("start_server", "a");
    for (int i = 0; i < kStarts; ++i) h.send("&" + start);
    h.send("#join");
    EXPECT_TRUE(h.wait_for([](const std::string& l) { return l.starts_with("&"); }, kStarts));
    EXPECT_EQ(h.count("&ok null"), 1);
    EXPECT_EQ(h.count("&" + error("Server already running")), kStarts - 1);
    const std::string args_line = output_event("a", "args <-r> <" + site("a") + ">", "stdout");
    EXPECT_TRUE(h.wait_for_line(args_line));
    EXPECT_EQ(h.finish(), 0);
    // The harness waits for every reader: each child's standard-output
    // reader announced its end once.
    EXPECT_EQ(h.count(status_event("a", "stopped")), 1);
    EXPECT_EQ(h.count(status_event("a", "running")), 1);
    EXPECT_EQ(h.count(args_line), 1);
}

TEST_F(ServerProcesses, StopKillsAndReapsTheChildWhileAnotherRuns) {
    fake_quarlet(kEchoArguments);
    write_servers({server_record("a", "A", site("a")), server_record("b", "B", site("b"))});
    auto& h = start_harness();
    // Started close together: neither may hold a pipe end of the other.
    h.send("&" + with_id("start_server", "a"));
    h.send("&" + with_id("start_server", "b"));
    h.send("#join");
    ASSERT_TRUE(h.wait_for_line("&ok null", 2));
    const auto pid_a = h.child_pid("a");
    const auto pid_b = h.child_pid("b");
    ASSERT_TRUE(pid_a && pid_b);

    EXPECT_EQ(h.run(with_id("stop_server", "a")), "ok null");
    // Once from the stop, once from the reader at the end of the stream.
    EXPECT_TRUE(h.wait_for_line(status_event("a", "stopped"), 2));
    EXPECT_TRUE(testing::wait_until_gone(*pid_a)) << "no process and no zombie is left";
    EXPECT_FALSE(h.child_pid("a"));
    EXPECT_EQ(h.run(with_id("stop_server", "a")), error("Server not running"));

    EXPECT_FALSE(testing::process_gone(*pid_b));
    EXPECT_EQ(h.count(status_event("b", "stopped")), 0);
    EXPECT_NE(h.run("get_servers").find("\"id\":\"b\",\"name\":\"B\",\"path\":\"" + site("b") + "\",\"running\":true"),
              std::string::npos);
    EXPECT_EQ(h.run(with_id("stop_server", "b")), "ok null");
    EXPECT_TRUE(h.wait_for_line(status_event("b", "stopped"), 2));
    EXPECT_TRUE(testing::wait_until_gone(*pid_b));
    EXPECT_EQ(h.finish(), 0);
}

TEST_F(ServerProcesses, AChildThatEndsByItselfIsNotRunningButStaysRegisteredUntilTheNextStartOrStop) {
    fake_quarlet(std::string(kServing) + "exit 3\n");
    write_servers({server_record("a", "A", site("a"))});
    auto& h = start_harness();
    EXPECT_EQ(h.run(with_id("start_server", "a")), "ok null");
    const auto pid = h.child_pid("a");
    ASSERT_TRUE(pid);
    // The standard-output reader reaps the child and announces the end.
    EXPECT_TRUE(h.wait_for_line(status_event("a", "stopped")));
    h.send("#wait-readers");
    EXPECT_TRUE(h.wait_for_line("readers done"));
    EXPECT_TRUE(testing::process_gone(*pid));
    EXPECT_EQ(h.count("call refresh_tray_menu"), 2);  // the start's and the reader's
    // Listed as what it is, while its entry stays.
    EXPECT_NE(h.run("get_servers").find("\"running\":false"), std::string::npos);
    EXPECT_EQ(h.child_pid("a"), pid);

    EXPECT_EQ(h.run(with_id("start_server", "a")), "ok null");
    EXPECT_TRUE(h.wait_for_line(status_event("a", "stopped"), 2));
    EXPECT_EQ(h.run(with_id("stop_server", "a")), "ok null");
    EXPECT_EQ(h.count(status_event("a", "stopped")), 3);
    EXPECT_EQ(h.run(with_id("stop_server", "a")), error("Server not running"));
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(h.count(status_event("a", "running")), 2);
    // Only the serving line was printed, so only it was sent.
    for (const auto& call : h.calls()) {
        if (call.starts_with("emit server-output")) {
            EXPECT_EQ("call " + call, output_event("a", "Serving at http://localhost:1", "stdout"));
        }
    }
}

TEST_F(ServerProcesses, OutputIsSplitCleanedLoggedAndSentLineByLine) {
    fake_quarlet(std::string(kServing) +
        "printf 'a\\r\\nb\\n'\n"
        "printf 'a\\rb\\n'\n"
        "printf 'x\\r\\r\\n'\n"
        "printf '\\n'\n"
        "printf '\\033[32mINFO\\033[0m green\\n'\n"
        "printf 'bad \\377 byte\\n'\n"
        "printf 'after\\n'\n"
        "printf 'to stderr\\n' >&2\n"
        // A flood: many lines per read of the pipe, each one kept.
        "seq -f 'flood %g' 1 20000\n"
        "printf 'abc'\n");
    write_servers({server_record("a", "Site A", site("a"))});
    auto& h = start_harness();
    const std::string date = local_date_text();
    EXPECT_EQ(h.run(with_id("start_server", "a")), "ok null");
    EXPECT_TRUE(h.wait_for_line(status_event("a", "stopped")));
    h.send("#wait-readers");
    EXPECT_TRUE(h.wait_for_line("readers done"));

    std::vector<std::string> stdout_lines = {"Serving at http://localhost:1", "a", "b", "a\rb", "x\r", "", "INFO green", "bad \xEF\xBF\xBD byte", "after"};
    for (int n = 1; n <= 20000; ++n) stdout_lines.push_back("flood " + std::to_string(n));
    stdout_lines.push_back("abc");
    std::vector<std::string> sent;
    for (const auto& call : h.calls()) {
        if (!call.starts_with("emit server-output ")) continue;
        const auto payload = nlohmann::json::parse(call.substr(19));
        if (payload["stream"] == "stdout") sent.push_back(payload["line"]);
    }
    EXPECT_EQ(sent, stdout_lines);
    EXPECT_EQ(h.count(output_event("a", "to stderr", "stderr")), 1);

    const auto log = files::read_file(manager_folder() / "Site A" / date / "tessel_sever.log");
    ASSERT_TRUE(log.ok()) << log.error().message;
    std::string expected_stdout;
    for (const auto& line : stdout_lines) expected_stdout += line + "\n";
    std::string logged = *log;
    // The two streams' lines lie whole in the file, in the order written.
    const auto stderr_at = logged.find("to stderr\n");
    ASSERT_NE(stderr_at, std::string::npos);
    logged.erase(stderr_at, 10);
    EXPECT_EQ(logged, expected_stdout);
    EXPECT_EQ(h.finish(), 0);
}

TEST_F(ServerProcesses, LinesStillArriveWhenNoLogFileCanBeKept) {
    fake_quarlet(std::string(kServing) + "printf 'one\\ntwo\\n'\n");
    write_servers({server_record("a", "Blocked", site("a"))});
    dir.write("data/TesselManager/Blocked", "a file where the log folder would be");
    auto& h = start_harness();
    EXPECT_EQ(h.run(with_id("start_server", "a")), "ok null");
    EXPECT_TRUE(h.wait_for_line(output_event("a", "one", "stdout")));
    EXPECT_TRUE(h.wait_for_line(output_event("a", "two", "stdout")));
    EXPECT_TRUE(h.wait_for_line(status_event("a", "stopped")));
    EXPECT_EQ(h.finish(), 0);
}

TEST_F(ServerProcesses, AutoStartRunsTheFirstRecordOfEachMarkedId) {
    fake_quarlet(kEchoArguments);
    write_servers({server_record("x", "First", site("first")), server_record("y", "Y", site("y"), "", true),
                   server_record("x", "Second", site("second"), "", true), server_record("z", "Z", site("z"))});
    auto& h = start_harness();
    EXPECT_EQ(h.run("start_auto_servers"), "ok null");
    EXPECT_TRUE(h.wait_for_line(output_event("x", "args <-r> <" + site("first") + ">", "stdout")));
    EXPECT_TRUE(h.wait_for_line(output_event("y", "args <-r> <" + site("y") + ">", "stdout")));
    EXPECT_FALSE(h.child_pid("z"));
    EXPECT_FALSE(std::filesystem::exists(dir / "sites/second"));
    EXPECT_EQ(h.finish(), 0);

    // A list that does not parse starts nothing and reports nothing.
    write_servers("[{\"id\":\"x\",\"auto_start\":true}");
    auto& again = start_harness();
    EXPECT_EQ(again.run("start_auto_servers"), "ok null");
    EXPECT_EQ(again.finish(), 0);
    EXPECT_EQ(again.calls(), std::vector<std::string>{});
}

TEST_F(ServerProcesses, TheExitOrderEndsEveryReaderBeforeTheHostGoes) {
    // A chatty server, so that its readers are busy when the exit comes.
    fake_quarlet(std::string(kServing) + "while :; do echo line; echo err >&2; done\n");
    write_servers({server_record("a", "A", site("a")), server_record("b", "B", site("b"))});
    auto host = std::make_unique<testing::FakeHost>(data(), resources());
    for (const char* id : {"a", "b"}) ASSERT_TRUE(start_server_process(*host, host->state(), id).ok()) << id;
    // The main thread is gone to its exit: a tray refresh would wait for it
    // for ever, and the readers refresh at the end of their streams.
    host->wait_for_main_thread(true);
    EXPECT_FALSE(shutdown_server_processes(host->state(), 300ms)) << "the readers cannot end before the loop has";
    host->end_event_loop();
    EXPECT_TRUE(shutdown_server_processes(host->state(), 30s));
    // Destroyed only now; the sanitizer build sees any later use.
    host.reset();
}

// Starts a process that holds the output pipes and would outlive the
// server, prints "fork <pid>", then ends or goes on as its root folder's
// name says; "escapes" starts one more that leaves the process group on
// purpose and prints "escaped <pid>".
const std::string kForkingServer = std::string(kServing) +
    "sleep 600 &\n"
    "echo \"fork $!\"\n"
    "case \"$2\" in\n"
    "  *ends) exit 3 ;;\n"
    "  *escapes) setsid sh -c 'echo \"escaped $$\"; exec sleep 600' & ;;\n"
    "esac\n"
    "exec sleep 600\n";

// Waits for the line "<word> <pid>" of the server's output: the pid.
std::optional<pid_t> printed_pid(Harness& h, std::string_view id, std::string_view word) {
    std::optional<pid_t> pid;
    const std::string prefix = std::string(word) + " ";
    h.wait_for([&](const std::string& line) {
        const std::string call = "call emit server-output ";
        if (!line.starts_with(call)) return false;
        const auto payload = nlohmann::json::parse(line.substr(call.size()));
        const std::string text = payload["line"];
        if (payload["id"] != id || !text.starts_with(prefix)) return false;
        pid = std::stoi(text.substr(prefix.size()));
        return true;
    });
    return pid;
}

TEST_F(ServerProcesses, WhatAServerStartsEndsWithIt) {
    fake_quarlet(kForkingServer);
    write_servers({server_record("stop", "Stopped", site("stop")), server_record("ends", "Ends", site("ends")),
                   server_record("quit", "Quit", site("quit")), server_record("escapes", "Escapes", site("escapes"))});
    auto& h = start_harness();
    std::map<std::string, pid_t> forks;
    for (const char* id : {"stop", "ends", "quit", "escapes"}) {
        EXPECT_EQ(h.run(with_id("start_server", id)), "ok null");
        const auto fork = printed_pid(h, id, "fork");
        ASSERT_TRUE(fork) << id;
        forks[id] = *fork;
    }
    const auto escaped = printed_pid(h, "escapes", "escaped");
    ASSERT_TRUE(escaped);

    // Stopped: the server's fork goes too, and its readers end.
    EXPECT_EQ(h.run(with_id("stop_server", "stop")), "ok null");
    EXPECT_TRUE(h.wait_for_line(status_event("stop", "stopped"), 2));
    EXPECT_TRUE(testing::wait_until_not_running(forks["stop"])) << "the fork outlived the stop";
    // Ended by itself: so does its fork, and the list says it.
    EXPECT_TRUE(h.wait_for_line(status_event("ends", "stopped")));
    EXPECT_TRUE(testing::wait_until_not_running(forks["ends"])) << "the fork outlived its server";
    EXPECT_NE(h.run("get_servers").find("\"id\":\"ends\",\"name\":\"Ends\",\"path\":\"" + site("ends") +
                                        "\",\"running\":false"),
              std::string::npos);
    // A process that left the group keeps the pipes open: the readers stop
    // waiting for it a moment after the server has ended.
    EXPECT_EQ(h.run(with_id("stop_server", "escapes")), "ok null");
    EXPECT_TRUE(h.wait_for_line(status_event("escapes", "stopped"), 2));
    EXPECT_TRUE(testing::process_running(*escaped));
    ::kill(*escaped, SIGKILL);

    // The exit ends the running one with its fork.
    EXPECT_TRUE(testing::process_running(forks["quit"]));
    EXPECT_EQ(h.finish(), 0);
    EXPECT_TRUE(testing::wait_until_not_running(forks["quit"])) << "the fork outlived the exit";
}

TEST_F(ServerProcesses, NoChildOutlivesAKilledManager) {
    fake_quarlet(kForkingServer);
    write_servers({server_record("a", "A", site("a"))});
    auto& h = start_harness();
    // Started from a task thread that ends at once, as the shell's are.
    h.send(with_id("&start_server", "a"));
    ASSERT_TRUE(h.wait_for_line("&ok null"));
    h.send("#join");
    const auto pid = h.child_pid("a");
    ASSERT_TRUE(pid);
    const auto fork = printed_pid(h, "a", "fork");
    ASSERT_TRUE(fork);
    EXPECT_TRUE(testing::process_running(*pid));
    EXPECT_TRUE(testing::process_running(*fork));
    h.kill();
    EXPECT_TRUE(testing::wait_until_not_running(*pid)) << "the server outlived the manager";
    EXPECT_TRUE(testing::wait_until_not_running(*fork)) << "what the server started outlived the manager";
}

TEST_F(ServerProcesses, ClearEmptiesTheLogAndKeepsWhatFollows) {
    // Prints one line, and another once the test asks for it.
    fake_quarlet(
        "echo before\n"
        "while [ ! -e \"$2/go\" ]; do sleep 0.02; done\n"
        "echo after\n"
        "exec sleep 600\n");
    write_servers({server_record("a", "A", site("a"))});
    auto& h = start_harness();
    const auto log = manager_folder() / "A" / local_date_text() / "tessel_sever.log";
    EXPECT_EQ(h.run(with_id("start_server", "a")), "ok null");
    ASSERT_TRUE(h.wait_for_line(output_event("a", "before", "stdout")));
    EXPECT_EQ(*files::read_file(log), "before\n");
    EXPECT_EQ(h.run(with_id("clear_logs", "a")), "ok null");
    EXPECT_EQ(*files::read_file(log), "");
    EXPECT_EQ(h.run(with_id("get_log_history", "a")), "ok []");

    dir.write("sites/a/go", "");
    ASSERT_TRUE(h.wait_for_line(output_event("a", "after", "stdout")));
    EXPECT_EQ(*files::read_file(log), "after\n");
    EXPECT_EQ(h.run(with_id("get_log_history", "a")), "ok [{\"line\":\"after\",\"stream\":\"stdout\",\"time\":\"\"}]");
    EXPECT_EQ(h.finish(), 0);
}

TEST_F(ServerProcesses, ALongLineWithoutItsEndIsCutAndGoesOn) {
    // 1 MB without a line end, then a short line: the capture cuts the long
    // one into pieces of at most 64 KB and loses nothing.
    fake_quarlet("head -c 1048576 /dev/zero | tr '\\0' x; echo; echo after; exec sleep 120\n");
    write_servers({server_record("a", "A", site("a"))});
    auto& h = start_harness();
    EXPECT_EQ(h.run(with_id("start_server", "a")), "ok null");
    ASSERT_TRUE(h.wait_for_line(output_event("a", "after", "stdout")));
    std::size_t total = 0;
    int pieces = 0;
    for (const auto& line : h.lines()) {
        const std::string prefix = "call emit server-output {\"id\":\"a\",\"line\":\"x";
        if (!line.starts_with(prefix)) continue;
        const std::size_t length = line.find('"', prefix.size()) - prefix.size() + 1;
        EXPECT_LE(length, max_log_line_bytes);
        total += length;
        ++pieces;
    }
    EXPECT_EQ(total, 1048576u);
    EXPECT_EQ(pieces, 16);
    EXPECT_EQ(h.run(with_id("stop_server", "a")), "ok null");
    EXPECT_EQ(h.finish(), 0);
}

// Children that end within their settle have not started: the start says
// why, in the child's own last line, and leaves nothing registered. Each
// site's folder name picks what its child does.
TEST_F(ServerProcesses, AStartCountsOnlyOnceItsChildHasSettled) {
    fake_quarlet(
        "case \"$2\" in\n"
        "  *serves) echo 'Serving at http://localhost:1'; exec sleep 120 ;;\n"
        "  *serves-and-ends) echo 'Serving at http://localhost:1'; exit 0 ;;\n"
        "  *refused) echo 'a log line'; echo 'Error: Address already in use' >&2; echo; exit 1 ;;\n"
        "  *caused) printf 'Error: lookup failed: no such key\\n\\nCaused by:\\n    no such key  \\n' >&2; exit 1 ;;\n"
        "  *coloured) printf '\\033[31mError: red\\033[0m\\n' >&2; exit 1 ;;\n"
        "  *stdout-only) echo 'first'; echo 'last words'; exit 1 ;;\n"
        "  *long) head -c 2000 /dev/zero | tr '\\0' e >&2; exit 1 ;;\n"
        "  *silent) exit 3 ;;\n"
        "  *killed) kill -9 $$ ;;\n"
        "esac\n");
    struct Case {
        std::string id;
        std::string answer;
    };
    const Case cases[] = {
        {"serves", "ok null"},
        // Its serving line came first: it started, and then ended.
        {"serves-and-ends", "ok null"},
        {"refused", error("Server exited: Error: Address already in use")},
        {"caused", error("Server exited: no such key")},
        {"coloured", error("Server exited: Error: red")},
        {"stdout-only", error("Server exited: last words")},
        {"long", error("Server exited: " + std::string(max_settle_line_bytes, 'e') + "\xE2\x80\xA6")},
        {"silent", error("Server exited with code 3")},
        {"killed", error("Server exited with code 137")},
    };
    std::vector<ServerConfig> servers;
    for (const auto& c : cases) servers.push_back(server_record(c.id, c.id, site(c.id)));
    write_servers(servers);
    // Long enough for any machine: a child that ends, ends before it.
    auto& h = start_harness({.cwd = {}, .env = {{"TESSEL_TEST_SETTLE_MS", "60000"}}});
    for (const auto& c : cases) {
        EXPECT_EQ(h.run(with_id("start_server", c.id)), c.answer) << c.id;
        const bool started = c.answer == "ok null";
        EXPECT_EQ(h.count(status_event(c.id, "running")), started ? 1 : 0) << c.id;
        // A failed start leaves no entry; its reader still says it stopped.
        if (!started) {
            EXPECT_FALSE(h.child_pid(c.id)) << c.id;
        }
        if (c.id != "serves") {
            EXPECT_TRUE(h.wait_for_line(status_event(c.id, "stopped"))) << c.id;
        }
    }
    // Every line still reached the page, the last words too.
    EXPECT_TRUE(h.wait_for_line(output_event("refused", "a log line", "stdout")));
    EXPECT_TRUE(h.wait_for_line(output_event("refused", "Error: Address already in use", "stderr")));
    EXPECT_TRUE(h.wait_for_line(output_event("caused", "    no such key  ", "stderr")));
    const auto list = h.run("get_servers");
    EXPECT_NE(list.find("\"path\":\"" + site("serves") + "\",\"running\":true"), std::string::npos) << list;
    EXPECT_NE(list.find("\"path\":\"" + site("refused") + "\",\"running\":false"), std::string::npos) << list;
    // A failed start blocks no later one.
    EXPECT_EQ(h.run(with_id("start_server", "refused")), error("Server exited: Error: Address already in use"));
    EXPECT_EQ(h.run(with_id("start_server", "serves-and-ends")), "ok null");
    EXPECT_EQ(h.run(with_id("stop_server", "refused")), error("Server not running"));
    EXPECT_EQ(h.finish(), 0);
}

TEST_F(ServerProcesses, AChildStillStartingAtTheBoundHasStarted) {
    // Neither serving nor ended: it runs, so the start counts, at the bound.
    fake_quarlet("echo 'still loading'\nexec sleep 120\n");
    write_servers({server_record("a", "A", site("a"))});
    auto& h = start_harness({.cwd = {}, .env = {{"TESSEL_TEST_SETTLE_MS", "200"}}});
    EXPECT_EQ(h.run(with_id("start_server", "a")), "ok null");
    EXPECT_EQ(h.count(status_event("a", "running")), 1);
    EXPECT_TRUE(h.child_pid("a"));
    EXPECT_EQ(h.finish(), 0);
}

TEST_F(ServerProcesses, TheLaunchKeepsWhatItCouldNotStartForThePage) {
    fake_quarlet(
        "case \"$2\" in\n"
        "  *good) echo 'Serving at http://localhost:1'; exec sleep 120 ;;\n"
        "  *) echo \"Error: cannot serve $2\" >&2; exit 1 ;;\n"
        "esac\n");
    write_servers({server_record("g", "Good", site("good"), "", true), server_record("b", "Bad", site("bad"), "", true),
                   server_record("m", "Manual", site("manual")), server_record("b", "Twin", site("twin"), "", true),
                   server_record("w", "Worse", site("worse"), "", true)});
    auto& h = start_harness({.cwd = {}, .env = {{"TESSEL_TEST_SETTLE_MS", "60000"}}});
    // The page asks before the launch's work has ended: the answer waits.
    h.send("&take_startup_failures");
    EXPECT_EQ(h.run("start_auto_servers"), "ok null");
    h.send("#join");
    const nlohmann::json failures = {
        {{"id", "b"}, {"message", "Server exited: Error: cannot serve " + site("bad")}, {"name", "Bad"}},
        {{"id", "w"}, {"message", "Server exited: Error: cannot serve " + site("worse")}, {"name", "Worse"}},
    };
    EXPECT_TRUE(h.wait_for_line("&ok " + json::write_compact(failures)));
    EXPECT_EQ(h.count(status_event("g", "running")), 1);
    EXPECT_EQ(h.count(status_event("b", "running")), 0);
    EXPECT_FALSE(h.child_pid("b"));
    EXPECT_FALSE(h.child_pid("m"));
    // Each is answered once.
    EXPECT_EQ(h.run("take_startup_failures"), "ok []");
    EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace tessel::manager
