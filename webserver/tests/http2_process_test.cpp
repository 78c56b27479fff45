// HTTP/2 with prior knowledge on the same port as HTTP/1.1, against the real
// binary: the two protocols must answer alike.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "quarlet_fixture.hpp"
#include "test_support/test_upstream.hpp"

namespace quarlet::testing {
namespace {

using namespace std::chrono_literals;
using tessel::testing::answer;
using tessel::testing::Reply;
using tessel::testing::run_to_exit;
using tessel::testing::Seen;
using tessel::testing::TempDir;
using tessel::testing::TestUpstream;
namespace http = boost::beast::http;
namespace asio = boost::asio;

// One answer as curl received it, filled by curl() from the head and body files that curl writes,
// so the tests can set an HTTP/1.1 answer beside an HTTP/2 one field by field. Names are lowered
// because HTTP/2 sends them in lower case while HTTP/1.1 may not. A status of 0 means that no
// status line was read.
struct Fetched {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string version;
};

// One request with curl (one URL per call: curl 7.88 mishandles several
// prior-knowledge URLs in one call).
Fetched curl(bool http2, std::uint16_t port, const std::string& target,
             const std::vector<std::string>& extra = {}, const std::filesystem::path& upload = {}) {
    // A directory of its own for each call keeps one answer's files from being read as another's;
    // it has to live until both files are read below.
    TempDir out;
    LaunchOptions options;
    options.argv = {"/usr/bin/curl", "-s", "-S", http2 ? "--http2-prior-knowledge" : "--http1.1", "-D",
                    (out / "head").string(), "-o", (out / "body").string()};
    for (const auto& e : extra) options.argv.push_back(e);
    if (!upload.empty()) {
        options.argv.push_back("--data-binary");
        // The @ makes curl send the file's content, and --data-binary sends it unaltered and turns
        // the request into a POST. An empty path leaves the request without a body.
        options.argv.push_back("@" + upload.string());
    }
    options.argv.push_back("http://localhost:" + std::to_string(port) + target);
    const auto run = run_to_exit(options, 60s);
    // Without -f curl exits with 0 for a 404 or 503 too, so this fails only when the exchange
    // itself broke. The function returns a value, which rules out ASSERT here; it goes on and
    // returns what it could read.
    EXPECT_EQ(run.status, 0) << run.err;
    Fetched f;
    std::ifstream head(out / "head");
    std::string line;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("HTTP/")) {
            std::istringstream status_line(line);
            // Extraction stops at blanks: "HTTP/1.1 404 Not Found" gives the version HTTP/1.1 and
            // the status 404, and the reason is left unread.
            status_line >> f.version >> f.status;
            f.headers.clear();  // a later status line (after 100) replaces
            continue;
        }
        const auto colon = line.find(':');
        // Skips the blank line that ends the head.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // In "Vary: x" the colon is at 4 and the value starts at 6. A repeated field keeps only
        // its last value.
        f.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    std::ifstream body(out / "body", std::ios::binary);
    f.body.assign(std::istreambuf_iterator<char>(body), {});
    return f;
}

TEST(Http2, BothProtocolsAnswerAlike) {
    // The reply echoes method, target and body, so comparing bodies also compares what was passed
    // upstream. Its Cache-Control conflicts with the one configured below, which makes both
    // protocols settle that conflict alike.
    TestUpstream upstream([](const Seen& seen) {
        return Reply(answer(http::status::ok, seen.method + " " + seen.target + " " + seen.body, false,
                            {{"Cache-Control", "no-store"}, {"Content-Type", "text/plain"}}));
    });
    TempDir dir;
    std::string script;
    // Gives 65,780 bytes of repetitive text, which compresses well.
    for (int i = 0; i < 2000; ++i) script += "function f" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n";
    dir.write("index.html", "<h1>home</h1>");
    dir.write("app.js", script);
    dir.write("data.txt", "0123456789");
    dir.write("sub/index.html", "sub");
    dir.write("d/page.html", "mounted");
    dir.write("out/a.aspx", "rewritten");
    RunningQuarlet q(dir.path(), upstream.authority(),
                     "[[server.route]]\npath = \"/d\"\nifs = \"d\"\n"
                     "[[server.route]]\npath = \"/api/{*rest}\"\n"
                     "[[server.headers]]\nkey = \"X-Configured\"\nvalue = \"yes\"\n"
                     "[[server.headers]]\nkey = \"Cache-Control\"\nvalue = \"max-age=60\"\n");
    // Taken from the server itself, so the conditional request below carries exactly the file's
    // date.
    const std::string last_modified = curl(false, q.port(), "/data.txt").headers["last-modified"];

    struct Case {
        const char* target;
        std::vector<std::string> extra;
    };
    // The range cases rely on data.txt having ten bytes: 2-4 lies inside it, while 20- starts past
    // its end.
    const std::vector<Case> cases = {
        {"/", {}},
        {"/index.html", {}},
        {"/sub", {}},
        {"/sub/?x=1", {}},
        {"/missing", {}},
        {"/d/page.html", {}},
        {"/d/missing", {}},
        {"/d/page.html", {"-X", "PUT"}},
        {"/data.txt", {"-H", "Range: bytes=2-4"}},
        {"/data.txt", {"-H", "Range: bytes=20-"}},
        {"/data.txt", {"-H", "If-Modified-Since: " + last_modified}},
        {"/app.js", {"-H", "Accept-Encoding: gzip"}},
        {"/app.js", {"-H", "Accept-Encoding: br"}},
        {"/app.js", {"-H", "Accept-Encoding: zstd, deflate;q=0.5"}},
        {"/app.js", {"-I"}},
        {"/api/items?x=1", {}},
        {"/api/items", {"-X", "DELETE"}},
        {"/out/page?q=2", {}},
        {"/a.aspx", {}},
        {"/Default.aspx?z=1", {}},
    };
    // Fields such as Date may rightly differ between two requests, so only these are compared.
    const char* compared[] = {"content-type", "content-encoding", "content-range", "content-length", "location",
                              "vary", "x-configured", "cache-control", "allow", "last-modified", "accept-ranges"};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.extra.empty() ? "" : " " + c.extra.back()));
        Fetched one = curl(false, q.port(), c.target, c.extra);
        Fetched two = curl(true, q.port(), c.target, c.extra);
        EXPECT_EQ(one.version, "HTTP/1.1");
        EXPECT_EQ(two.version, "HTTP/2");
        EXPECT_EQ(one.status, two.status);
        // With -I curl writes the head as the body, in each protocol's form.
        if (c.extra.empty() || c.extra.back() != "-I") {
            EXPECT_EQ(one.body, two.body);
        }
        // A missing field reads as an empty string: absent from both answers passes, absent from
        // one fails unless the other's value is empty.
        for (const char* name : compared) EXPECT_EQ(one.headers[name], two.headers[name]) << name;
    }
    // Both were logged the same way.
    EXPECT_TRUE(q.saw_line("webserver::api: GET /out/Default.aspx?z=1"));

    // The live-reload socket cannot be opened over HTTP/2.
    Fetched ws = curl(true, q.port(), "/ws");
    EXPECT_EQ(ws.status, 405);
    EXPECT_EQ(ws.body, "Request method must be `CONNECT`");
    // A refusal carries the configured headers as well.
    EXPECT_EQ(ws.headers["x-configured"], "yes");
    EXPECT_EQ(q.stop(), 0);
}

TEST(Http2, ManyStreamsLargeBodiesAndBadInput) {
    // Answering with the size alone keeps the check of a large upload to one short string.
    TestUpstream upstream([](const Seen& seen) {
        return Reply(answer(http::status::ok, std::to_string(seen.body.size()) + " bytes"));
    });
    TempDir dir;
    std::string big(20 << 20, '\0');
    // The pattern repeats every 253 bytes, which no power of two is a multiple of, so blocks lost
    // or swapped show up. For instance, byte 16384 is 79, not 0 as at the start.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 253);
    dir.write("big.bin", big);
    dir.write("1kb.html", std::string(1024, 'x'));
    const auto upload = dir.write("upload.bin", big.substr(0, 8 << 20));
    RunningQuarlet q(dir.path(), upstream.authority(), "", QuarletOptions{{}, {{"QUARLET_LOG", "warn"}}});

    // Many concurrent streams on one connection.
    LaunchOptions h2load;
    // 2000 requests over a single connection, with up to 100 streams open at once.
    h2load.argv = {"/usr/bin/h2load", "-n", "2000", "-c", "1", "-m", "100",
                   "http://localhost:" + std::to_string(q.port()) + "/1kb.html"};
    const auto load = run_to_exit(h2load, 60s);
    EXPECT_NE(load.out.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << load.out;

    const Fetched download = curl(true, q.port(), "/big.bin");
    EXPECT_EQ(download.status, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the size, not 20 MiB of bytes.
    EXPECT_TRUE(download.body == big) << download.body.size();
    const Fetched posted = curl(true, q.port(), "/out/upload", {"-H", "Content-Type: application/octet-stream"}, upload);
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(posted.body, std::to_string(8 << 20) + " bytes");

    // A broken preface and garbage after a good one each end that connection
    // with a GOAWAY carrying PROTOCOL_ERROR; the server goes on.
    for (const std::string& payload :
         {std::string("PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"), std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + "garbage-garbage-garbage"}) {
        // A plain socket, since curl would send a correct preface.
        asio::io_context context;
        asio::ip::tcp::socket socket(context);
        asio::connect(socket, asio::ip::tcp::resolver(context).resolve("localhost", std::to_string(q.port())));
        asio::write(socket, asio::buffer(payload));
        std::string reply;
        boost::system::error_code ec;
        std::array<char, 4096> chunk{};
        while (!ec) reply.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
        // Any error ends the loop, but only an orderly close passes; a reset would fail here.
        EXPECT_EQ(ec, asio::error::eof);
        // GOAWAY: type 7; its error code is the last four bytes of its payload.
        const auto goaway = reply.find(std::string("\x07\x00\x00\x00\x00\x00", 6));
        // The offset below makes sense only from a match, so the test stops without one.
        ASSERT_NE(goaway, std::string::npos);
        // The match starts at the type byte: type, flags and stream id take 6 bytes and the last
        // stream id 4 more, which puts the error code at 10. PROTOCOL_ERROR is 1.
        EXPECT_EQ(reply.substr(goaway + 10, 4), std::string("\x00\x00\x00\x01", 4));
    }
    EXPECT_EQ(curl(true, q.port(), "/1kb.html").status, 200);
    EXPECT_EQ(q.stop(), 0);
}

TEST(Http2, StreamInProgressFinishesOnTheStop) {
    TestUpstream upstream([](const Seen&) { return tessel::testing::slow_chunked_reply("piece", 5, 150ms); });
    TempDir dir;
    RunningQuarlet q(dir.path(), upstream.authority());
    // The stop comes once the exchange is under way.
    std::thread stopper([&] {
        // If the line never shows up, the signal is still sent after 10 s, so the server is told
        // to stop either way.
        if (q.saw_line("GET /out/slow", 10s)) std::this_thread::sleep_for(100ms);
        q.process().send_signal(SIGINT);
    });
    const Fetched slow = curl(true, q.port(), "/out/slow");
    // Joined before the checks, so the signal has been sent by the time the exit is awaited.
    stopper.join();
    EXPECT_EQ(slow.status, 200);
    // All five pieces must be there: a stop that cut the stream would leave fewer.
    EXPECT_EQ(slow.body, "piecepiecepiecepiecepiece");
    // The signal is already out, so this only waits for the exit.
    EXPECT_EQ(q.process().wait_exit(15s), 0);
}

}  // namespace
}  // namespace quarlet::testing
