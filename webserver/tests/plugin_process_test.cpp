// Plugin calls under "/plugins/", against the real binary and the example
// plugin built beside it.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "h2_frames.hpp"
#include "quarlet_fixture.hpp"
#include "test_support/test_upstream.hpp"
#include "websocket_client.hpp"

namespace quarlet::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace http = boost::beast::http;
using tessel::testing::http_request;
using tessel::testing::raw_exchange;
using tessel::testing::TempDir;

constexpr const char* json_type = "application/json";
constexpr const char* error_type = "text/plain; charset=utf-8";

// The error body around a message already written as JSON string content.
std::string error_body(const std::string& escaped) {
    return "{\n  \"success\": false,\n  \"message\": \"" + escaped + "\"\n}";
}

bool maps_mention(pid_t pid, const std::string& text) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream all;
    all << maps.rdbuf();
    return all.str().find(text) != std::string::npos;
}

struct Case {
    http::verb method;
    std::string target;
    std::string body;
    unsigned status;
    std::string content_type;
    std::string answer;
};

void check(std::uint16_t port, const Case& c) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target + " " + c.body);
    const auto r = http_request(port, c.method, c.target, {}, c.body);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r[http::field::content_type], c.content_type);
    EXPECT_EQ(r.body(), c.answer);
}

Case ok(http::verb method, std::string target, std::string body, std::string answer) {
    return {method, std::move(target), std::move(body), 200, json_type, std::move(answer)};
}

Case failed(http::verb method, std::string target, std::string body, const std::string& escaped) {
    return {method, std::move(target), std::move(body), 500, error_type, error_body(escaped)};
}

constexpr auto GET = http::verb::get;
constexpr auto POST = http::verb::post;

TEST(PluginCalls, EdgeCases) {
    TempDir root;  // no "plugins" here: the example beside the executable answers
    RunningQuarlet q(root.path());
    const Case cases[] = {
        ok(GET, "/plugins/example.sum?a=1&b=2", "", "3"),
        ok(GET, "/plugins/example.echo?a=1&b=2", "", R"({"a":1,"b":2})"),
        ok(GET, "/plugins/example.echo?label=big%20box&flag=true", "", R"({"flag":true,"label":"big%20box"})"),
        ok(GET, "/plugins/example.echo?a=1&a=2", "", R"({"a":2})"),
        ok(GET, "/plugins/example.echo?n=+7", "", R"({"n":7})"),
        ok(GET, "/plugins/example.echo?n=-", "", R"({"n":"-"})"),
        ok(GET, "/plugins/example.echo?n=1.5", "", R"({"n":"1.5"})"),
        ok(GET, "/plugins/example.echo?a=007&b=-0&c=+&d=1e3&e=TRUE&f=false&g=+-5&h=a+b", "",
           R"({"a":7,"b":0,"c":"+","d":"1e3","e":"TRUE","f":false,"g":"+-5","h":"a+b"})"),
        ok(GET, "/plugins/example.echo?max=9223372036854775807&min=-9223372036854775808&over=9223372036854775808", "",
           R"({"max":9223372036854775807,"min":-9223372036854775808,"over":"9223372036854775808"})"),
        ok(GET, "/plugins/example.echo?a=b=c&e=&%C3%BC=%22", "", R"({"%C3%BC":"%22","a":"b","e":""})"),
        // Pairs without "=" (empty ones included) are skipped.
        ok(GET, "/plugins/example.echo?&x&&y=1&", "", R"({"y":1})"),
        ok(GET, "/plugins/example.echo?", "", "{}"),
        ok(GET, "/plugins/example.echo", "", "{}"),
        ok(GET, "/plugins/tools/example.ignored.echo?a=1", "", R"({"a":1})"),
        failed(GET, "/plugins/nodot?a=1", "", "Error missing parameter program to call"),
        failed(GET, "/plugins/example.echo/", "", "Error missing parameter program to call"),
        failed(GET, "/plugins/example.nothing", "", "Error invalid method not found"),
        failed(GET, "/plugins/example.Echo", "", "Error invalid method not found"),
        failed(GET, "/plugins/example.", "", "Error invalid method not found"),
        // Functions of the libraries a plugin depends on are no methods.
        failed(GET, "/plugins/example.system?a=1", "", "Error invalid method not found"),
        failed(GET, "/plugins/example.malloc", "", "Error invalid method not found"),
        failed(GET, "/plugins/missing.echo", "", "Invalid library not found"),
        failed(GET, "/plugins/.echo", "", "Invalid library not found"),
        failed(GET, "/plugins/example%2F..%2Fexample.echo", "", "Invalid library not found"),
        failed(GET, "/plugins/libc.echo", "", "Invalid library not found"),

        ok(POST, "/plugins/example.echo", "[1,2]", "[1,2]"),
        ok(POST, "/plugins/example.echo", " {\"b\": 1.50, \"a\": [true, null, \"\\u00fc\"]}\n", R"({"a":[true,null,"ü"],"b":1.5})"),
        ok(POST, "/plugins/example.echo", "\"\xff\"", "\"\xef\xbf\xbd\""),
        ok(POST, "/plugins/example.sum", "[1,-2,40]", "39"),
        ok(POST, "/plugins/example.sum", "[]", "0"),
        failed(POST, "/plugins/example.sum", "[1.5]", "sum: only integers can be added"),
        failed(POST, "/plugins/example.sum", "[9223372036854775807,1]", "sum: the sum is out of range"),
        failed(POST, "/plugins/example.echo", "", "EOF while parsing a value at line 1 column 0"),
        failed(POST, "/plugins/example.echo", "[1,2] x", "trailing characters at line 1 column 7"),
        // The body is read and parsed before the program text is looked at.
        failed(POST, "/plugins/nodot", "{", "EOF while parsing an object at line 1 column 1"),
        failed(POST, "/plugins/nodot", "{}", "Error missing parameter program to call"),
        failed(POST, "/plugins/missing.echo", "1", "Invalid plugin not found"),
        failed(POST, "/plugins/example.nothing", "1", "Error invalid method not found"),
        {POST, "/plugins/example.fail", R"({"message":"bad input"})", 500, error_type,
         "{\n  \"success\": false,\n  \"message\": \"bad input\"\n}"},
        failed(POST, "/plugins/example.fail", R"({"a":[{"message":1}],"message":"say \"hi\"\n\t\u0001/ü"})",
               R"(say \"hi\"\n\t\u0001/ü)"),
        failed(POST, "/plugins/example.fail", "{}", R"(fail: the request has no string member \"message\")"),
        {http::verb::put, "/plugins/example.echo", "", 405, "", ""},
    };
    for (const auto& c : cases) check(q.port(), c);

    // HEAD runs the GET call and carries no body.
    const auto head = http_request(q.port(), http::verb::head, "/plugins/example.echo?a=1");
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head[http::field::content_type], json_type);
    EXPECT_EQ(head.body(), "");
    EXPECT_EQ(q.stop(), 0);
}

TEST(PluginCalls, LibraryIsReleasedAfterEveryCall) {
    TempDir root;
    RunningQuarlet q(root.path());
    const pid_t pid = q.process().pid();
    check(q.port(), failed(GET, "/plugins/example.nothing", "", "Error invalid method not found"));
    EXPECT_FALSE(maps_mention(pid, "example.so"));
    check(q.port(), failed(POST, "/plugins/example.fail", "{}", R"(fail: the request has no string member \"message\")"));
    check(q.port(), ok(GET, "/plugins/example.sum?a=1", "", "1"));
    EXPECT_FALSE(maps_mention(pid, "example.so"));
    EXPECT_EQ(q.stop(), 0);
}

TEST(PluginCalls, BodyLimit) {
    TempDir root;
    RunningQuarlet q(root.path());
    const std::string at_limit = "\"" + std::string(8190, 'a') + "\"";
    check(q.port(), ok(POST, "/plugins/example.echo", at_limit, at_limit));
    check(q.port(), failed(POST, "/plugins/example.echo", at_limit + " ", "length limit exceeded"));

    // Without an announced length the limit holds as the body arrives.
    const std::string chunked = "POST /plugins/example.echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(4096, ' ') +
                                "\r\n1001\r\n" + std::string(4097, ' ') + "\r\n0\r\n\r\n";
    const std::string answer = raw_exchange(q.port(), chunked);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 ")) << answer;
    EXPECT_TRUE(answer.ends_with(error_body("length limit exceeded"))) << answer;
    EXPECT_EQ(q.stop(), 0);
}

TEST(PluginCalls, BodyThatDoesNotArrive) {
    TempDir root;
    RunningQuarlet q(root.path());
    namespace asio = boost::asio;
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    asio::connect(socket, asio::ip::tcp::resolver(context).resolve("localhost", std::to_string(q.port())));
    asio::write(socket, asio::buffer(std::string("POST /plugins/example.echo HTTP/1.1\r\nHost: x\r\n"
                                                 "Content-Length: 10\r\n\r\n[1,")));
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 ")) << answer;
    EXPECT_TRUE(answer.ends_with(error_body("partial message"))) << answer;
    EXPECT_EQ(q.stop(), 0);
}

TEST(PluginCalls, FolderInWorkingFolderHidesTheOneBesideTheExecutable) {
    TempDir root;
    RunningQuarlet q(root.path());
    check(q.port(), ok(GET, "/plugins/example.echo?a=1", "", R"({"a":1})"));

    // Looked for on every call: a plain file of the name counts as well.
    tessel::testing::write_file(root / "plugins", "not a folder");
    check(q.port(), failed(GET, "/plugins/example.echo", "", "Invalid library not found"));
    fs::remove(root / "plugins");

    fs::create_directory(root / "plugins");
    fs::create_symlink(EXAMPLE_PLUGIN, root / "plugins" / "renamed.so");
    fs::create_symlink(BROKEN_PLUGIN, root / "plugins" / "broken.so");
    const Case cases[] = {
        failed(GET, "/plugins/example.echo?a=1", "", "Invalid library not found"),
        failed(POST, "/plugins/example.echo", "1", "Invalid plugin not found"),
        ok(GET, "/plugins/renamed.echo?a=1", "", R"({"a":1})"),
        failed(GET, "/plugins/broken.not_json", "", "Invalid plugin result: key must be a string at line 1 column 2"),
        failed(GET, "/plugins/broken.silent", "", "Invalid plugin result: the method gave no answer"),
        failed(GET, "/plugins/broken.changed_mind", "", "second thoughts"),
        failed(GET, "/plugins/broken.bad_bytes", "", "a\xef\xbf\xbd" "b"),
        failed(GET, "/plugins/broken.throws", "", "Invalid plugin result: the method ended with an exception"),
        failed(GET, "/plugins/broken.counter", "", "Error invalid method not found"),
    };
    for (const auto& c : cases) check(q.port(), c);
    EXPECT_FALSE(maps_mention(q.process().pid(), "broken.so"));
    EXPECT_FALSE(maps_mention(q.process().pid(), "example.so"));
    EXPECT_EQ(q.stop(), 0);
}

TEST(PluginCalls, NoPluginFolder) {
    // A copy of the executable without a "plugins" folder beside it.
    TempDir bin;
    TempDir root;
    fs::copy_file(QUARLET_EXE, bin / "quarlet");
    const auto port = tessel::testing::free_port();
    tessel::testing::write_file(root / "webconfig.toml", make_config(port));
    LaunchOptions launch;
    launch.argv = {(bin / "quarlet").string(), "-r", root.path().string()};
    ChildProcess child(launch);
    const std::string serving = "Serving at http://localhost:" + std::to_string(port);
    ASSERT_TRUE(child.wait_for_stdout_line([&](const std::string& l) { return l == serving; })) << child.stderr_text();

    check(port, failed(GET, "/plugins/example.echo", "", "Invalid path not found"));
    check(port, failed(POST, "/plugins/example.echo", "1", "Invalid library not found"));
    check(port, failed(POST, "/plugins/example.echo", "[", "EOF while parsing a list at line 1 column 1"));
    check(port, failed(GET, "/plugins/nodot", "", "Error missing parameter program to call"));
    child.send_signal(SIGINT);
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(15)), 0);
}

TEST(PluginCalls, ConcurrentCallsToOneLibrary) {
    TempDir root;
    RunningQuarlet q(root.path());
    constexpr int threads = 8;
    constexpr int calls = 25;
    std::atomic<int> right{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                const int n = t * 1000 + i;
                const auto sum = http_request(q.port(), GET,
                                              "/plugins/example.sum?a=" + std::to_string(n) + "&b=-" + std::to_string(i));
                const std::string text = "[\"" + std::to_string(n) + "\"]";
                const auto echo = http_request(q.port(), POST, "/plugins/example.echo", {}, text);
                if (sum.result_int() == 200 && sum.body() == std::to_string(t * 1000) && echo.result_int() == 200 &&
                    echo.body() == text) {
                    ++right;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(right, threads * calls);
    EXPECT_FALSE(maps_mention(q.process().pid(), "example.so"));
    EXPECT_EQ(q.stop(), 0);
}

TEST(PluginCalls, ASlowCallHoldsUpNoOtherRequest) {
    TempDir root;
    root.write("index.html", "home");
    fs::create_directory(root / "plugins");
    fs::create_symlink(BROKEN_PLUGIN, root / "plugins" / "broken.so");
    fs::create_symlink(EXAMPLE_PLUGIN, root / "plugins" / "example.so");
    RunningQuarlet q(root.path(), "", "", QuarletOptions{{}, {}});
    // More slow calls than the server has workers (one per processor) and
    // than it keeps plugin threads (as many, at least 4): on the network
    // threads they would hold every worker up, on those threads alone every
    // later plugin call.
    cpu_set_t processors;
    const unsigned cpus = ::sched_getaffinity(0, sizeof processors, &processors) == 0
                              ? static_cast<unsigned>(CPU_COUNT(&processors))
                              : std::thread::hardware_concurrency();
    const unsigned calls = std::max(4u, cpus) + 2;
    std::atomic<unsigned> slept{0};
    std::vector<std::thread> slow;
    for (unsigned i = 0; i < calls; ++i) {
        slow.emplace_back([&] {
            if (http_request(q.port(), GET, "/plugins/broken.slow?ms=4000").body() == "\"slept\"") ++slept;
        });
    }
    // Every call has reached the server.
    const auto logged = [&] {
        const std::string out = q.process().stdout_text();
        std::size_t n = 0;
        for (auto at = out.find("GET /plugins/broken.slow"); at != std::string::npos;
             at = out.find("GET /plugins/broken.slow", at + 1)) {
            ++n;
        }
        return n;
    };
    for (int i = 0; i < 500 && logged() < calls; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(logged(), calls);

    // Another method is answered while every slow call still runs.
    check(q.port(), ok(GET, "/plugins/example.sum?a=1&b=2", "", "3"));
    EXPECT_EQ(slept, 0u);

    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(http_request(q.port(), GET, "/index.html").body(), "home");
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
    std::cout << "slowest static answer during " << calls << " slow plugin calls: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
    EXPECT_LT(slowest, std::chrono::milliseconds(1000));
    for (auto& t : slow) t.join();
    EXPECT_EQ(slept, calls);
    EXPECT_EQ(q.stop(), 0);
}

// Programs that a plugin method starts.

// Signals 1 to 31 of a mask of /proc/<pid>/status. (glibc keeps signals 32
// and 33 for itself and sets their handling in each process as it needs.)
std::uint64_t standard_signals(const std::string& mask) { return std::stoull(mask, nullptr, 16) & 0x7fffffffu; }

// One field of /proc/<pid>/status ("SigBlk", say); empty when there is none.
std::string status_field(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":")) {
            const auto value = line.find_first_not_of(" \t", name.size() + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return {};
}

// The descriptors a process holds, in order.
std::vector<int> descriptors(pid_t pid) {
    std::vector<int> fds;
    std::error_code ec;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        fds.push_back(std::stoi(it->path().filename().string()));
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

// What each descriptor of the process is, for a failure's message.
std::string descriptor_targets(pid_t pid) {
    std::string text;
    for (const int fd : descriptors(pid)) {
        std::error_code ec;
        const auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
        text += std::to_string(fd) + " -> " + (ec ? "?" : target.string()) + "\n";
    }
    return text;
}

// A program a plugin started (not the test's child): held through a pidfd,
// so that no signal can reach another process that later gets its id; killed
// at the end whatever the test's outcome.
class StartedProgram {
public:
    explicit StartedProgram(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u))) {}
    ~StartedProgram() {
        signal(SIGKILL);
        if (fd_ >= 0) ::close(fd_);
    }
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    pid_t pid() const { return pid_; }
    bool held() const { return fd_ >= 0; }
    void signal(int signal_number) {
        if (fd_ >= 0) (void)::syscall(SYS_pidfd_send_signal, fd_, signal_number, nullptr, 0u);
    }
    // Ended (whether or not whoever adopted it has reaped it yet).
    bool ends_within(std::chrono::milliseconds timeout) {
        pollfd ended{fd_, POLLIN, 0};
        return fd_ >= 0 && ::poll(&ended, 1, static_cast<int>(timeout.count())) == 1;
    }
    bool ended() { return ends_within(0ms); }

private:
    pid_t pid_;
    int fd_;
};

// Starts the idle program through the plugin method and waits until it
// waits: posix_spawn returns while the system may still be closing the
// descriptors that are closed on exec, and a sanitizer's start-up in the
// program opens files of its own for a moment; the program names itself
// once it is past both.
StartedProgram start_program(std::uint16_t port, const std::string& method) {
    const auto started = http_request(port, POST, "/plugins/broken." + method, {}, "\"" IDLE_PROGRAM "\"");
    if (started.result_int() != 200) throw std::runtime_error(method + ": " + started.body());
    const pid_t pid = std::stoi(started.body());
    const auto name = [pid] {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string text;
        std::getline(comm, text);
        return text;
    };
    for (int i = 0; i < 1000 && name() != "idle_waiting"; ++i) std::this_thread::sleep_for(10ms);
    return StartedProgram(pid);
}

void place_broken_plugin(const TempDir& root) {
    fs::create_directory(root / "plugins");
    fs::create_symlink(BROKEN_PLUGIN, root / "plugins" / "broken.so");
}

// A program started from a plugin method gets nothing of the server's: no
// descriptor (the listening socket would keep the port after the server has
// gone, a client's connection would stay open), no blocked signal (it could
// not be stopped), and the signal handling the server itself was given.
TEST(ProgramsAPluginStarts, InheritNothingOfTheServer) {
    const std::string given_ignored = [] {
        // Started the way the server is.
        LaunchOptions launch;
        launch.argv = {IDLE_PROGRAM};
        ChildProcess reference(launch);
        return status_field(reference.pid(), "SigIgn");
    }();
    ASSERT_FALSE(given_ignored.empty());
    struct Way {
        std::string method;
        int stop_signal;
    };
    for (const Way& way : {Way{"start_in_session", SIGTERM}, Way{"spawn_in_session", SIGINT}}) {
        SCOPED_TRACE(way.method);
        TempDir root;
        root.write("index.html", "home");
        place_broken_plugin(root);
        auto q = std::make_unique<RunningQuarlet>(root.path());
        const auto port = q->port();
        // A client's connection, open while the program starts.
        KeptConnection client(port);
        EXPECT_EQ(client.exchange(GET, "/index.html").body(), "home");
        StartedProgram program = start_program(port, way.method);
        ASSERT_TRUE(program.held());

        EXPECT_EQ(descriptors(program.pid()), (std::vector<int>{0, 1, 2})) << descriptor_targets(program.pid());
        EXPECT_EQ(status_field(program.pid(), "SigBlk"), "0000000000000000");
        EXPECT_EQ(standard_signals(status_field(program.pid(), "SigIgn")), standard_signals(given_ignored));

        // The server stops, and the next one serves on its port while the
        // program still runs.
        EXPECT_EQ(q->stop(way.stop_signal), 0);
        q.reset();
        EXPECT_FALSE(program.ended());
        QuarletOptions same_port;
        same_port.port = port;
        RunningQuarlet again(root.path(), "", "", same_port);
        EXPECT_EQ(http_request(port, GET, "/index.html").body(), "home");
        EXPECT_EQ(again.stop(), 0);

        // An ordinary kill ends the program.
        program.signal(SIGTERM);
        EXPECT_TRUE(program.ends_within(10s));
    }
}

// Every descriptor of a server at work is closed on exec: its listening
// socket, HTTP/1, HTTP/2 and WebSocket connections, a file being sent, a
// connection to an upstream, a plugin call in progress, the watches, and
// the event loops' own.
TEST(ProgramsAPluginStarts, EveryDescriptorOfTheServerIsClosedOnExec) {
    namespace asio = boost::asio;
    using tessel::testing::Reply;
    tessel::testing::TestUpstream upstream(
        [](const tessel::testing::Seen&) { return Reply(tessel::testing::answer(http::status::ok, "upstream")); });
    TempDir root;
    root.write("index.html", "home");
    // More than the sockets' buffers take, so the sending waits.
    root.write("big.bin", std::string(32 << 20, 'x'));
    root.write("docs/a.txt", "a");
    place_broken_plugin(root);
    RunningQuarlet q(root.path(), upstream.authority(),
                     "[[server.route]]\npath = \"/docs\"\nifs = \"docs\"\nwatch = true\n");

    KeptConnection http1(q.port());
    EXPECT_EQ(http1.exchange(GET, "/docs/a.txt").body(), "a");
    KeptConnection proxied(q.port());  // the upstream's connection stays for the next request
    EXPECT_EQ(proxied.exchange(GET, "/out/x").body(), "upstream");
    WebSocketClient live(q.port());
    h2::Connection http2(q.port());
    const auto settings = http2.next_frame();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->type, h2::settings);
    asio::io_context context;
    asio::ip::tcp::socket download(context);
    asio::connect(download, asio::ip::tcp::resolver(context).resolve("localhost", std::to_string(q.port())));
    asio::write(download, asio::buffer(std::string("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::thread call([port = q.port()] { http_request(port, GET, "/plugins/broken.slow?ms=3000"); });
    ASSERT_TRUE(q.saw_line("GET /big.bin"));
    ASSERT_TRUE(q.saw_line("GET /plugins/broken.slow"));

    const pid_t pid = q.process().pid();
    std::vector<std::string> inherited;
    int sockets = 0;
    for (const int fd : descriptors(pid)) {
        if (fd <= 2) continue;
        const std::string name = "/" + std::to_string(fd);
        std::error_code ec;
        const auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd" + name, ec).string();
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo" + name);
        std::string flags;
        for (std::string line; std::getline(info, line);) {
            if (line.starts_with("flags:")) flags = line.substr(6);
        }
        if (ec || flags.empty()) continue;  // closed meanwhile
        if (target.starts_with("socket:")) ++sockets;
        if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) inherited.push_back(std::to_string(fd) + " " + target);
    }
    std::string listed;
    for (const auto& entry : inherited) listed += "\n  " + entry;
    EXPECT_TRUE(inherited.empty()) << "inherited by programs the server starts:" << listed;
    // The listener, six clients' connections and the upstream's.
    EXPECT_GE(sockets, 8);
    call.join();
    download.close();  // a client that takes nothing would hold the stop up
    EXPECT_EQ(q.stop(), 0);
}

// quarlet started from a terminal, as a user does: Ctrl+C there stops it in
// order, and ends a program that a plugin started in its process group too.
TEST(ProgramsAPluginStarts, CtrlCOnTheTerminalEndsThemWithTheServer) {
    struct Terminal {
        ~Terminal() {
            if (fd >= 0) ::close(fd);
        }
        int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    } terminal;
    if (terminal.fd < 0 || ::grantpt(terminal.fd) != 0 || ::unlockpt(terminal.fd) != 0) {
        GTEST_SKIP() << "no terminal to be had";
    }
    const std::string terminal_name = ::ptsname(terminal.fd);
    TempDir root;
    root.write("index.html", "home");
    place_broken_plugin(root);
    const auto port = tessel::testing::free_port();
    tessel::testing::write_file(root / "webconfig.toml", make_config(port));

    // A session of its own with the terminal as its controlling one, its
    // process group in the foreground there.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, terminal_name.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const std::string root_text = root.path().string();
    char* argv[] = {const_cast<char*>(QUARLET_EXE), const_cast<char*>("-r"), const_cast<char*>(root_text.c_str()),
                    nullptr};
    char no_color[] = "NO_COLOR=1";
    char* envp[] = {no_color, nullptr};
    struct Server {
        ~Server() {
            if (pid > 0 && !exited) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
        bool exit_seen() { return exited = exited || ::waitpid(pid, &status, WNOHANG) == pid; }
        pid_t pid = 0;
        int status = 0;
        bool exited = false;
    } server;
    const int rc = ::posix_spawn(&server.pid, QUARLET_EXE, &actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);

    // What the terminal shows, read until `done` holds or the time is up.
    std::string shown;
    bool hung_up = false;
    const auto read_until = [&](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd readable{terminal.fd, POLLIN, 0};
            if (hung_up || ::poll(&readable, 1, 50) != 1) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(terminal.fd, chunk, sizeof chunk);
            if (n > 0) shown.append(chunk, static_cast<std::size_t>(n));
            // Every holder of the terminal's other side has gone.
            if (n < 0 && errno == EIO) hung_up = true;
        }
        return true;
    };
    const std::string serving_line = "Serving at http://localhost:" + std::to_string(port);
    ASSERT_TRUE(read_until([&] { return shown.find(serving_line) != std::string::npos; }, 10s)) << shown;
    StartedProgram program = start_program(port, "spawn_plain");
    EXPECT_TRUE(program.held());

    ASSERT_EQ(::write(terminal.fd, "\x03", 1), 1);
    ASSERT_TRUE(read_until([&] { return server.exit_seen(); }, 15s)) << shown;
    EXPECT_TRUE(WIFEXITED(server.status) && WEXITSTATUS(server.status) == 0) << shown;
    EXPECT_TRUE(program.ends_within(10s));
}

}  // namespace
}  // namespace quarlet::testing
