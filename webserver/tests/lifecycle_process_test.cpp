// Binding, refused configurations and the orderly stop, against the real
// binary.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "quarlet_fixture.hpp"
#include "test_support/test_upstream.hpp"

namespace quarlet::testing {
namespace {

using namespace std::chrono_literals;
using tessel::testing::run_to_exit;
using tessel::testing::TempDir;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// For configurations that should end the start: the program gets 10 seconds to exit by itself.
// Each call replaces webconfig.toml, so one directory can serve many runs. NO_COLOR keeps escape
// codes out of the error text, which callers compare exactly.
tessel::testing::RunResult run_with_config(const TempDir& dir, const std::string& config) {
    dir.write("webconfig.toml", config);
    LaunchOptions options;
    options.argv = {QUARLET_EXE, "-r", dir.path().string()};
    options.env["NO_COLOR"] = "1";
    return run_to_exit(options, 10s);
}

TEST(Binding, PortInUseAndPortRules) {
    TempDir dir;
    // Occupy the port on every address "localhost" has here.
    asio::io_context context;
    const auto port = tessel::testing::free_port();
    std::vector<tcp::acceptor> holders;
    for (const auto& entry : tcp::resolver(context).resolve("localhost", std::to_string(port))) {
        holders.emplace_back(context, entry.endpoint());
    }
    auto in_use = run_with_config(dir, make_config(port));
    EXPECT_EQ(in_use.status, 1);
    EXPECT_EQ(in_use.err, "Error: Address already in use\n");
    // The serving line may appear only once binding has succeeded.
    EXPECT_EQ(in_use.out.find("Serving at"), std::string::npos);
    holders.clear();

    // All three are valid TOML integers outside 0 to 65535, with 65536 the first value too large,
    // so it is the port check that refuses them and not the parser.
    for (const char* bad : {"70000", "-1", "65536"}) {
        auto r = run_with_config(dir, std::string("[server]\naddress = \"\"\nport = ") + bad + "\n");
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.err, "Error: invalid port value\n") << bad;
    }

    // Port 0: the system picks one, and the line shows the configured 0.
    dir.write("webconfig.toml", make_config(0));
    LaunchOptions options;
    options.argv = {QUARLET_EXE, "-r", dir.path().string()};
    // This start succeeds, so the process would not exit by itself as run_with_config expects.
    // Waiting for the line first makes sure that the signal reaches a server that is already up.
    ChildProcess child(options);
    EXPECT_TRUE(child.wait_for_stdout_line([](const std::string& l) { return l == "Serving at http://localhost:0"; }));
    child.send_signal(SIGINT);
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST(Assembly, RefusesConfigurationsTheRouterCannotTake) {
    TempDir dir;
    dir.write("docs/index.html", "x");
    struct Case {
        const char* name;
        // Upstream address. Rows with a route that has no ifs set it, because such a route is
        // proxied and would otherwise be refused for the missing address instead of the fault
        // under test.
        std::string address;
        std::string rest;
        // Where the value is short, its quotes are searched for too: a bare / would also be found
        // inside any path in the message.
        std::string error;  // a part of the one-line error
    };
    const std::vector<Case> cases = {
        {"static route at /", "", "[[server.route]]\npath = \"/\"\nifs = \"docs\"\n", "\"/\""},
        {"path without slash", "", "[[server.route]]\npath = \"docs\"\nifs = \"docs\"\n", "\"docs\""},
        {"empty path", "", "[[server.route]]\npath = \"\"\nifs = \"docs\"\n", "\"\""},
        {"two routes on one path", "localhost:9",
         "[[server.route]]\npath = \"/a\"\nifs = \"docs\"\n[[server.route]]\npath = \"/a\"\n", "\"/a\""},
        {"catch-all in a folder route", "", "[[server.route]]\npath = \"/a/{*rest}\"\nifs = \"docs\"\n", "/a/{*rest}"},
        {"route on /out/{*path}", "localhost:9", "[[server.route]]\npath = \"/out/{*path}\"\n", "/out/{*path}"},
        {"catch-all not last", "localhost:9", "[[server.route]]\npath = \"/a/{*p}/b\"\n", "/a/{*p}/b"},
        {"unset variable in ifs", "", "[[server.route]]\npath = \"/a\"\nifs = \"$NOT_SET_FOR_TEST/x\"\n",
         "error looking key 'NOT_SET_FOR_TEST' up: environment variable not found"},
        {"bad header name", "", "[[server.headers]]\nkey = \"Bad Header\"\nvalue = \"x\"\n", "\"Bad Header\""},
        {"bad header value", "", "[[server.headers]]\nkey = \"X-Ok\"\nvalue = \"a\\nb\"\n", "\"X-Ok\""},
    };
    for (const auto& c : cases) {
        // A fresh port for each row keeps a port conflict from being the reason for the refusal.
        auto r = run_with_config(dir, make_config(tessel::testing::free_port(), c.address, c.rest));
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_TRUE(r.err.starts_with("Error: ")) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out.find("Serving at"), std::string::npos) << c.name;
    }
    // A proxied route without any upstream address.
    auto r = run_with_config(dir, make_config(tessel::testing::free_port(), "", "[[server.route]]\npath = \"/api\"\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: empty string\n");
}

TEST(OrderlyStop, EachStopSignalEndsWithStatusZero) {
    TempDir dir;
    dir.write("index.html", "x");
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A stop ends the process, so each signal needs a server of its own.
        RunningQuarlet q(dir.path());
        // An idle keep-alive connection must not hold the stop up.
        asio::io_context context;
        tcp::socket idle(context);
        asio::connect(idle, tcp::resolver(context).resolve("localhost", std::to_string(q.port())));
        // The client socket is still open here and has sent nothing, so the server has to drop it
        // from its own side.
        EXPECT_EQ(q.stop(sig), 0) << sig;
        EXPECT_TRUE(tessel::testing::port_is_closed(q.port()));
    }
}

TEST(OrderlyStop, ExchangeInProgressCompletes) {
    TempDir dir;
    std::string big(64 << 20, 'z');
    dir.write("big.bin", big);
    RunningQuarlet q(dir.path());

    asio::io_context context;
    tcp::socket socket(context);
    asio::connect(socket, tcp::resolver(context).resolve("localhost", std::to_string(q.port())));
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::array<char, 4096> chunk{};
    // Not reading for a while keeps the server mid-response (the socket
    // buffers hold far less than the file) while it is stopped.
    std::size_t received = asio::read(socket, asio::buffer(chunk));
    // Gives the server time to fill the socket buffers and block on its next write, so that the
    // signal arrives in the middle of the body.
    std::this_thread::sleep_for(100ms);
    q.process().send_signal(SIGINT);
    boost::system::error_code ec;
    for (;;) {
        // The error_code overload reports the end of the stream as a value; the throwing one would
        // leave the test before the counts are checked.
        const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        received += n;
        if (ec) break;
    }
    // End of file means the connection was closed in order. A server that dropped it with data
    // outstanding would typically show up as a reset instead.
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_GT(received, big.size());  // the head and the whole body
    EXPECT_EQ(q.process().wait_exit(15s), 0);
}

// A client that keeps taking its answer, however slowly, gets all of it,
// even when that takes longer than a stuck client is waited for.
TEST(OrderlyStop, ASlowButMovingDownloadCompletes) {
    TempDir dir;
    // More than the socket buffers hold when the stall bound has passed.
    const std::size_t size = 36 << 20;
    dir.write("big.bin", std::string(size, 'z'));
    RunningQuarlet q(dir.path());

    asio::io_context context;
    tcp::socket socket(context);
    // Opened by hand because the receive buffer should be set before connecting, when TCP settles
    // its window scaling. A small buffer leaves more of the file waiting on the server's side, so
    // the slow reading really slows the server down.
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(64 << 10));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), q.port()));
    asio::write(socket, asio::buffer(std::string("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::vector<char> chunk(128 << 10);
    std::size_t received = asio::read(socket, asio::buffer(chunk));
    const auto start = std::chrono::steady_clock::now();
    q.process().send_signal(SIGINT);
    boost::system::error_code ec;
    while (!ec) {
        std::this_thread::sleep_for(45ms);  // under 2.8 MB/s: 13 s for the file
        // Fills the whole 128 KiB chunk unless the stream ends, and a shorter last piece is still
        // counted. 36 MiB makes 288 chunks, and 288 times 45 ms is about 13 s.
        received += asio::read(socket, asio::buffer(chunk), ec);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_GT(received, size);  // the head and the whole body
    // Guards the test itself: a download that finished sooner would not have outlasted the wait
    // for stuck clients and would prove nothing.
    EXPECT_GT(took, 10.5);
    EXPECT_EQ(q.process().wait_exit(15s), 0);
}

TEST(OrderlyStop, StuckClientsHoldTheStopNoLongerThanItsBound) {
    // Takes every request and never answers.
    tessel::testing::TestUpstream silent([](const tessel::testing::Seen&) { return tessel::testing::Reply(); });
    TempDir dir;
    dir.write("big.bin", std::string(64 << 20, 'z'));
    RunningQuarlet q(dir.path(), silent.authority());
    // Declared before the sockets so that it is destroyed after them, as a socket must not outlive
    // its context. The pointers keep each context at a fixed address while the vector grows.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::unique_ptr<tcp::socket>> stuck;
    const auto open = [&](const std::string& request) {
        contexts.push_back(std::make_unique<asio::io_context>());
        stuck.push_back(std::make_unique<tcp::socket>(*contexts.back()));
        asio::connect(*stuck.back(), tcp::resolver(*contexts.back()).resolve("localhost", std::to_string(q.port())));
        asio::write(*stuck.back(), asio::buffer(request));
    };
    // The three requests stall at different points: while the response is written, while the
    // request body is read (3 of 100 bytes arrive), and while the upstream is awaited.
    open("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");  // never read
    open("POST /plugins/example.echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n[1,");  // never finished
    open("GET /out/held HTTP/1.1\r\nHost: x\r\n\r\n");  // never answered upstream
    // The signal has to come after the server has taken all three requests; otherwise the stop
    // could overtake one of them and that stall would go untested.
    for (const char* line : {"GET /big.bin", "POST /plugins/example.echo", "GET /out/held"}) EXPECT_TRUE(q.saw_line(line));

    const auto start = std::chrono::steady_clock::now();
    q.process().send_signal(SIGINT);
    // Waits longer than the 20 s allowed below, so a stop that is somewhat late still gets its
    // time measured and printed.
    EXPECT_EQ(q.process().wait_exit(30s), 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "the stop with three stuck clients took " << took << " s\n";
    EXPECT_LT(took, 20.0);
}

}  // namespace
}  // namespace quarlet::testing
