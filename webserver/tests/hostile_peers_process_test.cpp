// Malformed, hostile and faulty peers against the real binary: requests
// whose body's end is in doubt, an HPACK bomb, streams reset at once, an
// upstream that keeps a request, a large body nobody reads, clients that
// take every descriptor the server may open.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "h2_frames.hpp"
#include "quarlet_fixture.hpp"
#include "test_support/test_upstream.hpp"

namespace quarlet::testing {
namespace {

using namespace std::chrono_literals;
using tessel::testing::answer;
using tessel::testing::http_get;
using tessel::testing::http_request;
using tessel::testing::raw_exchange;
using tessel::testing::Reply;
using tessel::testing::Seen;
using tessel::testing::TempDir;
using tessel::testing::TestUpstream;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The most memory the process has held so far, in KiB.
long peak_memory_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

// The processor time the process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's name in parentheses, from the state on.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double user = 0;
    double system = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) user = std::stod(field);
        if (i == 15) {
            system = std::stod(field);
            break;
        }
    }
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++n;
    }
    return n;
}

// The soft and hard limits of open files of the process, as /proc shows them
// ("unlimited" is 0).
std::pair<std::uint64_t, std::uint64_t> open_file_limits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream values(line.substr(std::string_view("Max open files").size()));
        std::string soft;
        std::string hard;
        values >> soft >> hard;
        const auto number = [](const std::string& v) { return v == "unlimited" ? 0 : std::stoull(v); };
        return {number(soft), number(hard)};
    }
    return {0, 0};
}

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Waits until `done` holds, for at most `limit`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(HostilePeers, RequestsWhoseBodyEndIsInDoubtAreRefusedAndClosed) {
    TestUpstream upstream([](const Seen& seen) { return Reply(answer(http::status::ok, seen.method + " " + seen.target)); });
    TempDir dir;
    RunningQuarlet q(dir.path(), upstream.authority());
    // Read as a second request, this would reach the upstream.
    const std::string smuggled = "GET /out/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string last_chunk = "0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    const auto post = [](const std::string& fields, const std::string& body, const char* version = "HTTP/1.1") {
        return "POST /out/x " + std::string(version) + "\r\n" + fields + "\r\n" + body;
    };
    const Case cases[] = {
        {"a coding that is not chunked", post("Host: x\r\nTransfer-Encoding: xchunked\r\n", smuggled), "400"},
        {"chunked, then identity", post("Host: x\r\nTransfer-Encoding: chunked, identity\r\n", smuggled), "400"},
        {"chunked, then gzip", post("Host: x\r\nTransfer-Encoding: chunked, gzip\r\n", smuggled), "400"},
        {"chunked and a second field", post("Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", smuggled),
         "400"},
        {"chunked with a length", post("Host: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", last_chunk + smuggled),
         "400"},
        {"chunked twice", post("Host: x\r\nTransfer-Encoding: chunked, chunked\r\n", last_chunk + smuggled), "400"},
        {"a coding this server does not decode", post("Host: x\r\nTransfer-Encoding: gzip, chunked\r\n", last_chunk + smuggled),
         "501"},
        {"Transfer-Encoding in HTTP/1.0", post("Host: x\r\nTransfer-Encoding: chunked\r\n", last_chunk + smuggled, "HTTP/1.0"),
         "400"},
        {"a folded field line", post("Host: x\r\nX-Folded: a\r\n b\r\nContent-Length: 0\r\n", smuggled), "400"},
        {"no Host in HTTP/1.1", post("Content-Length: 0\r\n", smuggled), "400"},
        {"two Host fields", post("Host: x\r\nHost: y\r\nContent-Length: 0\r\n", smuggled), "400"},
        {"a head ended by bare line feeds", "GET /out/x HTTP/1.1\nHost: x\n\n" + smuggled, "400"},
    };
    for (const auto& c : cases) {
        // The answer comes and the connection closes: nothing after the head is read as a request.
        const std::string reply = raw_exchange(q.port(), c.request);
        EXPECT_TRUE(reply.starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << c.name << "\n" << reply;
        EXPECT_EQ(count_of(reply, "HTTP/1."), 1u) << c.name << "\n" << reply;
        EXPECT_NE(reply.find("connection: close"), std::string::npos) << c.name;
    }
    // A request that follows the rules goes through: the only one the upstream sees.
    EXPECT_EQ(http_get(q.port(), "/out/fine").body(), "GET /fine");
    const auto seen = upstream.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/fine");
    EXPECT_EQ(q.stop(), 0);
}

TEST(HostilePeers, AnHttp2HeaderListOverTheLimitIsRefusedWithoutTheMemory) {
    TempDir dir;
    dir.write("index.html", "home");
    RunningQuarlet q(dir.path());
    h2::Connection warm_up(q.port());
    warm_up.send(h2::frame(h2::headers, h2::end_stream | h2::end_headers, 1, h2::get_request_block("/index.html")));
    ASSERT_EQ(warm_up.status_of(1), 200);
    const long before = peak_memory_kib(q.process().pid());

    // One field of 4000 bytes goes into the decoder's table; each byte after
    // it names that entry again: 147 KiB of block decode to over 500 MiB.
    std::string block = std::string("\x82\x86", 2) + h2::hpack_literal(4, "/index.html") + h2::hpack_literal(1, "localhost");
    block += h2::hpack_integer(0, 6, 0x40) + h2::hpack_integer(6, 7, 0) + "x-bomb" + h2::hpack_integer(4000, 7, 0) +
             std::string(4000, 'a');
    constexpr std::size_t frame_size = 16384;
    constexpr std::size_t frames = 9;  // HEADERS and the most CONTINUATION frames nghttp2 takes
    block.append(frame_size * frames - block.size(), '\xbe');
    const auto bomb_on = [&](std::uint32_t stream) {
        std::string bytes;
        for (std::size_t i = 0; i < frames; ++i) {
            const std::string_view piece = std::string_view(block).substr(i * frame_size, frame_size);
            if (i == 0) {
                bytes += h2::frame(h2::headers, h2::end_stream, stream, piece);
            } else {
                bytes += h2::frame(h2::continuation, i + 1 == frames ? h2::end_headers : 0, stream, piece);
            }
        }
        return bytes;
    };
    h2::Connection bomb(q.port());
    const double cpu_before = cpu_seconds(q.process().pid());
    bomb.send(bomb_on(1));
    EXPECT_EQ(bomb.status_of(1), 431);
    // The connection serves on.
    bomb.send(h2::frame(h2::headers, h2::end_stream | h2::end_headers, 3, h2::get_request_block("/index.html")));
    EXPECT_EQ(bomb.status_of(3), 200);
    bomb.send(bomb_on(5));
    EXPECT_EQ(bomb.status_of(5), 431);
    // Each such list costs far more to decode than to send: the third ends
    // the connection.
    bomb.send_unless_closed(bomb_on(7));
    EXPECT_EQ(bomb.status_of(7), std::nullopt);
    EXPECT_EQ(bomb.goaway_error(), h2::enhance_your_calm);
    while (bomb.next_frame()) {
    }
    EXPECT_TRUE(bomb.ended());
    std::cout << "three oversized header lists cost " << cpu_seconds(q.process().pid()) - cpu_before
              << " s of processor time\n";

    const long grown = peak_memory_kib(q.process().pid()) - before;
    std::cout << "peak memory grew by " << grown << " KiB under the HPACK bomb\n";
    EXPECT_LT(grown, 32 * 1024);
    // Other connections are served as before.
    h2::Connection after(q.port());
    after.send(h2::frame(h2::headers, h2::end_stream | h2::end_headers, 1, h2::get_request_block("/index.html")));
    EXPECT_EQ(after.status_of(1), 200);
    EXPECT_EQ(q.stop(), 0);
}

TEST(HostilePeers, RunningOutOfDescriptorsIsNeverNotFound) {
    TempDir dir;
    dir.write("big.bin", std::string(1 << 20, 'b'));  // opened for each answer
    dir.write("small.txt", "small");                  // read once, then kept
    // Started with a soft limit of open files below the hard one, quarlet
    // raises it to the hard one.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit lowered = own;
    lowered.rlim_cur = std::min<rlim_t>(own.rlim_max / 2, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // (UndefinedBehaviorSanitizer reads an object's type through a pipe of
    // its own, which cannot be made while the process has no descriptor
    // left: it would then take every object it checks for one of the wrong
    // type. Those checks are left out for this run.)
    TempDir sanitizer;
    sanitizer.write("ubsan.supp", "vptr:*\n");
    QuarletOptions options;
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    options.env["UBSAN_OPTIONS"] =
        std::string(ubsan != nullptr ? ubsan : "") + ":suppressions=" + (sanitizer.path() / "ubsan.supp").string();
    std::optional<RunningQuarlet> started;
    try {
        started.emplace(dir.path(), "", "", options);
    } catch (...) {
        (void)::setrlimit(RLIMIT_NOFILE, &own);
        throw;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    RunningQuarlet& q = *started;
    const pid_t pid = q.process().pid();
    const auto [soft, hard] = open_file_limits(pid);
    EXPECT_GT(soft, lowered.rlim_cur);
    if (hard != 0) {
        EXPECT_EQ(soft, hard);
    }

    // Clients that came before the descriptors ran out.
    KeptConnection http1(q.port());
    EXPECT_EQ(http1.exchange(http::verb::get, "/nothing.txt").result_int(), 404);
    h2::Connection http2(q.port());
    http2.send(h2::frame(h2::headers, h2::end_stream | h2::end_headers, 1, h2::get_request_block("/nothing.txt")));
    EXPECT_EQ(http2.status_of(1), 404);

    // Only a few descriptors more, and more clients than that.
    constexpr std::size_t spare = 4;
    const rlimit tight{open_descriptors(pid) + spare, open_descriptors(pid) + spare};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<tcp::socket> crowd;
    for (std::size_t i = 0; i < spare + 4; ++i) {
        auto& context = *contexts.emplace_back(std::make_unique<asio::io_context>());
        crowd.emplace_back(context).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), q.port()));
    }
    ASSERT_TRUE(eventually([&] { return open_descriptors(pid) >= tight.rlim_cur; }));
    EXPECT_TRUE(q.saw_line("ERROR webserver::serve: accepting a connection failed: Too many open files"));

    // Files that exist are answered 503, never 404, and the cause is logged.
    EXPECT_EQ(http1.exchange(http::verb::get, "/big.bin").result_int(), 503);
    EXPECT_EQ(http1.exchange(http::verb::get, "/small.txt").result_int(), 503);
    EXPECT_EQ(http1.exchange(http::verb::get, "/nothing.txt").result_int(), 404);
    http2.send(h2::frame(h2::headers, h2::end_stream | h2::end_headers, 3, h2::get_request_block("/big.bin")));
    EXPECT_EQ(http2.status_of(3), 503);
    EXPECT_TRUE(q.saw_line("ERROR webserver::serve: opening "));
    EXPECT_TRUE(q.saw_line("big.bin failed: Too many open files"));

    // The clients still waiting are tried again now and then, not at once
    // and again: the server does not spin meanwhile.
    const double cpu_before = cpu_seconds(pid);
    std::this_thread::sleep_for(3s);
    const double cpu_used = cpu_seconds(pid) - cpu_before;
    std::cout << "processor time in 3 s out of descriptors: " << cpu_used << " s\n";
    EXPECT_LT(cpu_used, 1.0);

    // Once the crowd has gone, every client is served again.
    crowd.clear();
    EXPECT_EQ(http_get(q.port(), "/big.bin").body().size(), std::size_t{1} << 20);
    EXPECT_EQ(http1.exchange(http::verb::get, "/small.txt").body(), "small");
    http2.send(h2::frame(h2::headers, h2::end_stream | h2::end_headers, 5, h2::get_request_block("/small.txt")));
    EXPECT_EQ(http2.status_of(5), 200);
    EXPECT_EQ(q.stop(), 0);
}

TEST(HostilePeers, ResetStreamsOnAProxiedRouteHoldNoUpstreamConnections) {
    // Holds every request: a connection stays open as long as quarlet keeps it.
    TestUpstream silent([](const Seen&) { return Reply(); });
    TempDir dir;
    dir.write("index.html", "home");
    RunningQuarlet q(dir.path(), silent.authority());
    h2::Connection client(q.port());
    std::string burst;
    constexpr std::uint32_t pairs = 900;
    for (std::uint32_t i = 0; i < pairs; ++i) {
        const std::uint32_t id = 1 + 2 * i;
        burst += h2::frame(h2::headers, h2::end_stream | h2::end_headers, id, h2::get_request_block("/out/held"));
        burst += h2::rst_stream_frame(id);
    }
    client.send(burst);
    // Streams beyond the limit are refused, and a refused stream may be
    // tried again: once the work of the reset ones has ended, it is served.
    std::optional<int> status;
    for (std::uint32_t id = 1 + 2 * pairs; !status && id < 1 + 2 * pairs + 400; id += 2) {
        client.send(h2::frame(h2::headers, h2::end_stream | h2::end_headers, id, h2::get_request_block("/index.html")));
        status = client.status_of(id);
        if (!status) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 200) << "GOAWAY " << client.goaway_error();
    // The work of a reset stream ends with it, its upstream connection too.
    EXPECT_TRUE(eventually([&] { return silent.open_connections() == 0; })) << silent.open_connections();
    std::cout << "upstream connections: " << silent.connections() << " in all, at most "
              << silent.peak_open_connections() << " at once\n";
    EXPECT_LE(silent.peak_open_connections(), 128);
    EXPECT_EQ(q.stop(), 0);
}

TEST(HostilePeers, AClientThatGoesAwayEndsItsProxiedWait) {
    TestUpstream silent([](const Seen&) { return Reply(); });
    TempDir dir;
    RunningQuarlet q(dir.path(), silent.authority());
    for (int i = 0; i < 5; ++i) {
        asio::io_context context;
        tcp::socket socket(context);
        asio::connect(socket, tcp::resolver(context).resolve("localhost", std::to_string(q.port())));
        asio::write(socket, asio::buffer(std::string("GET /out/held HTTP/1.1\r\nHost: x\r\n\r\n")));
        ASSERT_TRUE(eventually([&] { return silent.open_connections() == 1; }));
        socket.close();
        EXPECT_TRUE(eventually([&] { return silent.open_connections() == 0; })) << i;
    }
    EXPECT_EQ(q.stop(), 0);
}

TEST(HostilePeers, ARequestTheUpstreamMayHaveReceivedIsNeverSentTwice) {
    struct Case {
        const char* name;
        http::verb method;
        std::string body;
        unsigned status;
        std::size_t sent;  // times the upstream saw it
    };
    const Case cases[] = {
        {"POST with a body", http::verb::post, "form=1", 500, 1},
        {"POST without a body", http::verb::post, "", 500, 1},
        {"PATCH", http::verb::patch, "{}", 500, 1},
        // A request that may be repeated goes to a fresh connection.
        {"GET", http::verb::get, "", 200, 2},
    };
    for (const auto& c : cases) {
        // The kept connection takes one request, then keeps the next for a
        // moment and closes without an answer.
        TestUpstream upstream([](const Seen& seen) {
            if (seen.connection == 0 && seen.index == 1) {
                Reply held("", true);
                held.later = {""};
                held.pause = 500ms;
                return held;
            }
            return Reply(answer(http::status::ok, "fine"));
        });
        TempDir dir;
        RunningQuarlet q(dir.path(), upstream.authority());
        // Both on one connection, so both on one worker and its pool of
        // upstream connections.
        KeptConnection client(q.port());
        EXPECT_EQ(client.exchange(http::verb::get, "/out/first", "").body(), "fine");
        EXPECT_EQ(client.exchange(c.method, "/out/once", c.body).result_int(), c.status) << c.name;
        std::size_t sent = 0;
        for (const auto& seen : upstream.seen()) sent += seen.target == "/once" ? 1 : 0;
        EXPECT_EQ(sent, c.sent) << c.name;
        EXPECT_EQ(q.stop(), 0);
    }
}

TEST(HostilePeers, TheAnswerSurvivesALargeBodyNobodyReads) {
    TempDir dir;
    dir.write("index.html", "home");
    RunningQuarlet q(dir.path());
    const std::string body(1 << 20, 'b');
    const std::string head = "POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    int answered = 0;
    constexpr int runs = 40;
    for (int i = 0; i < runs; ++i) {
        asio::io_context context;
        tcp::socket socket(context);
        asio::connect(socket, tcp::resolver(context).resolve("localhost", std::to_string(q.port())));
        // The static folder answers 405 without reading the body, which is
        // far more than the server drops to keep the connection.
        std::thread writer([&] {
            boost::system::error_code ignored;
            asio::write(socket, asio::buffer(head + body), ignored);
        });
        std::string reply;
        boost::system::error_code ec;
        std::array<char, 4096> chunk{};
        while (!ec) reply.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
        writer.join();
        if (reply.starts_with("HTTP/1.1 405 ")) ++answered;
    }
    EXPECT_EQ(answered, runs);
    EXPECT_EQ(q.stop(), 0);
}

}  // namespace
}  // namespace quarlet::testing
