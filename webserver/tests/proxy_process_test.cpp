// Proxied routes, "/out/" and compression through the real binary.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "compression_test_support.hpp"
#include "quarlet_fixture.hpp"
#include "test_support/test_upstream.hpp"

namespace quarlet::testing {
namespace {

using namespace std::chrono_literals;
using tessel::testing::answer;
using tessel::testing::certificates;
using tessel::testing::http_get;
using tessel::testing::http_request;
using tessel::testing::Reply;
using tessel::testing::Seen;
using tessel::testing::TempDir;
using tessel::testing::TestUpstream;
namespace http = boost::beast::http;

// An upstream that answers with the target it was sent.
Reply echo_target(const Seen& seen) { return Reply(answer(http::status::ok, seen.target)); }

// OpenSSL takes its trusted certificates from SSL_CERT_FILE when that is set. The test CA reaches
// the server process through its environment; without it the certificate of the TLS upstream would
// not verify, and the https routes would fail.
QuarletOptions trusting_test_ca() {
    QuarletOptions options;
    options.env["SSL_CERT_FILE"] = (certificates().dir / "ca.pem").string();
    return options;
}

// Both upstreams echo the target they were sent, so the reply body shows what the proxy put on the
// wire. Routes with an address of their own go to the TLS upstream; the others fall back to the
// server's address, which is the plain one.
TEST(ProxiedRoutes, PathSentUpstreamFollowsSchemeAndStrip) {
    TestUpstream tls(echo_target, certificates().server("local"));
    TestUpstream plain(echo_target);
    TempDir dir;
    const std::string routes =
        "[[server.route]]\npath = \"/api/{*rest}\"\naddress = \"localhost:" + std::to_string(tls.port()) +
        "\"\nhttps = true\nstrip = true\n"
        "[[server.route]]\npath = \"/keep/{*rest}\"\naddress = \"localhost:" + std::to_string(tls.port()) +
        "\"\nhttps = true\n"
        "[[server.route]]\npath = \"/exact\"\naddress = \"localhost:" + std::to_string(tls.port()) +
        "\"\nhttps = true\nstrip = true\n"
        "[[server.route]]\npath = \"/plain/{*rest}\"\nstrip = true\n"
        "[[server.route]]\npath = \"/users/{id}\"\nhttps = false\n";
    // The https key has to stand before the routes, since a TOML key after a [[server.route]]
    // header belongs to that route. "/plain" inherits it, so the proxy tries TLS with an upstream
    // that speaks plain HTTP, which gives the 500 expected below. "/users" overrides it with https
    // = false and gets through.
    RunningQuarlet q(dir.path(), plain.authority(), "https = true\n" + routes, trusting_test_ca());

    struct Case {
        const char* target;
        const char* upstream_saw;
    };
    // With strip the fixed part of the route goes and the query stays: "/api/items?x=1" becomes
    // "/items?x=1". Of "/exact" nothing is left, so a lone slash takes its place before "?q".
    // "/keep" has no strip, so its target arrives unchanged.
    const Case cases[] = {
        {"/api/items?x=1", "/items?x=1"},
        {"/api/", "/"},
        {"/keep/items?x=1", "/keep/items?x=1"},
        {"/exact?q", "/?q"},
        {"/users/42", "/users/42"},
    };
    for (const auto& c : cases) {
        const auto r = http_get(q.port(), c.target);
        EXPECT_EQ(r.result_int(), 200) << c.target;
        EXPECT_EQ(r.body(), c.upstream_saw) << c.target;
    }
    // "/plain" has no address of its own: it takes the server's, which is
    // https here, so it is stripped too.
    EXPECT_EQ(http_get(q.port(), "/plain/items").result_int(), 500);
    EXPECT_EQ(q.stop(), 0);
}

TEST(ProxiedRoutes, PlainHttpRouteIgnoresStrip) {
    TestUpstream plain(echo_target);
    TempDir dir;
    // Neither the server nor the route sets https here, so the upstream is reached over plain HTTP
    // and strip has no effect.
    RunningQuarlet q(dir.path(), plain.authority(), "[[server.route]]\npath = \"/plain/{*rest}\"\nstrip = true\n");
    EXPECT_EQ(http_get(q.port(), "/plain/items?x=1").body(), "/plain/items?x=1");
    EXPECT_EQ(q.stop(), 0);
}

TEST(ProxiedRoutes, OutRouteAndAspxPages) {
    TestUpstream upstream(echo_target);
    TempDir dir;
    dir.write("index.html", "root");
    RunningQuarlet q(dir.path(), upstream.authority());
    struct Case {
        const char* target;
        const char* upstream_saw;
        const char* logged;
    };
    // A target under "/out/" loses that prefix on its way up, while an .aspx page at the root goes
    // up as it is. The log shows both under "/out/", which is why the third column differs from
    // the first in the second row.
    const Case cases[] = {
        {"/out/page?q=1", "/page?q=1", "GET /out/page?q=1"},
        {"/Default.aspx?x=1", "/Default.aspx?x=1", "GET /out/Default.aspx?x=1"},
        {"/out/", "/", "GET /out/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http_get(q.port(), c.target).body(), c.upstream_saw) << c.target;
        EXPECT_TRUE(q.saw_line(std::string("webserver::api: ") + c.logged)) << c.target;
    }
    // The root itself still comes from the folder; the upstream would have echoed "/".
    EXPECT_EQ(http_get(q.port(), "/").body(), "root");
    EXPECT_EQ(http_get(q.port(), "/out").result_int(), 404);  // only "/out/{*path}" is a route
    EXPECT_EQ(q.stop(), 0);
}

TEST(ProxiedRoutes, ConfiguredHeadersReplaceTheUpstreams) {
    TestUpstream upstream([](const Seen&) {
        return Reply(answer(http::status::not_found, "gone", false, {{"Cache-Control", "no-store"}, {"X-Up", "1"}}));
    });
    TempDir dir;
    // The key is in lower case here and in mixed case upstream, so the names must match regardless
    // of case. A header that was merely added would leave two Cache-Control fields, which the
    // count below rules out.
    RunningQuarlet q(dir.path(), upstream.authority(),
                     "[[server.headers]]\nkey = \"cache-control\"\nvalue = \"max-age=60\"\n");
    const auto r = http_get(q.port(), "/out/x");
    EXPECT_EQ(r.result_int(), 404);  // the upstream's answer, whatever its status
    EXPECT_EQ(r.body(), "gone");
    EXPECT_EQ(r.count(http::field::cache_control), 1u);
    EXPECT_EQ(r[http::field::cache_control], "max-age=60");
    EXPECT_EQ(r["X-Up"], "1");
    EXPECT_EQ(q.stop(), 0);
}

TEST(ProxiedRoutes, UnreachableUpstreamAnswers500AndLogsOneError) {
    TempDir dir;
    // Nothing is started on this port, so the connect is refused at once and the test does not
    // depend on a timeout.
    const auto closed = tessel::testing::free_port();
    RunningQuarlet q(dir.path(), "127.0.0.1:" + std::to_string(closed));
    const auto r = http_get(q.port(), "/out/x");
    EXPECT_EQ(r.result_int(), 500);
    EXPECT_EQ(r.body(), "");
    EXPECT_TRUE(q.saw_line("ERROR webserver::proxy: Connection refused"));
    EXPECT_EQ(q.stop(), 0);
}

TEST(ProxiedRoutes, AnAnswerThatBreaksOffLogsItsError) {
    // The upstream announces 100 bytes, sends 10 and closes. The 200 has been passed on by then,
    // so the failure can no longer become a 500: it shows as a short body and a log line.
    TestUpstream upstream([](const Seen&) { return Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true); });
    TempDir dir;
    RunningQuarlet q(dir.path(), upstream.authority());
    // Asking for identity keeps the ten digits readable in the raw reply. Since they follow the
    // blank line directly, the body also went out without chunk framing.
    const std::string reply =
        tessel::testing::raw_exchange(q.port(), "GET /out/cut HTTP/1.1\r\nHost: x\r\nAccept-Encoding: identity\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n0123456789")) << reply;  // and then the connection ends, short
    EXPECT_TRUE(q.saw_line("ERROR webserver::proxy: partial message"));
    EXPECT_EQ(q.stop(), 0);
}

TEST(ProxiedRoutes, LargeBodiesStreamBothWays) {
    std::string upload(5 << 20, '\0');
    // The sequence runs 0, 31, 62 up to 248, then 28, and repeats after 251 bytes. That period
    // does not divide a power-of-two buffer size, so a block that is lost, doubled or swapped
    // changes the content.
    for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 31 % 251);
    TestUpstream upstream([](const Seen& seen) {
        // Echoes the body back, reversed, so both directions are checked.
        std::string body(seen.body.rbegin(), seen.body.rend());
        return Reply(answer(http::status::ok, std::move(body), /*chunked=*/true));
    });
    TempDir dir;
    RunningQuarlet q(dir.path(), upstream.authority());
    const auto r = http_request(q.port(), http::verb::post, "/out/upload", {{"Content-Type", "application/octet-stream"}},
                                upload);
    EXPECT_EQ(r.result_int(), 200);
    // The sizes must agree before std::equal runs, because it reads as many bytes from the upload
    // as the reply holds.
    ASSERT_EQ(r.body().size(), upload.size());
    EXPECT_TRUE(std::equal(r.body().begin(), r.body().end(), upload.rbegin()));
    EXPECT_EQ(upstream.seen().at(0).body.size(), upload.size());
    EXPECT_EQ(q.stop(), 0);
}

TEST(OrderlyStop, SlowProxiedAnswerCompletesAfterTheStop) {
    // Five pieces at 150 ms apart take well over half a second, so a signal sent 100 ms after the
    // request was logged falls in the middle of the answer.
    TestUpstream upstream([](const Seen&) { return tessel::testing::slow_chunked_reply("piece", 5, 150ms); });
    TempDir dir;
    RunningQuarlet q(dir.path(), upstream.authority());
    // The stop comes once the exchange is under way.
    std::thread stopper([&] {
        // If the log line does not turn up in time the signal is sent all the same, so that the
        // server still ends.
        if (q.saw_line("GET /out/slow", 10s)) std::this_thread::sleep_for(100ms);
        q.process().send_signal(SIGINT);
    });
    const auto r = http_get(q.port(), "/out/slow", {{"Accept-Encoding", "identity"}});
    // The join comes before the wait below, so the signal has certainly been sent by then; it also
    // keeps the thread from being destroyed while joinable, which would end the test program.
    stopper.join();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "piecepiecepiecepiecepiece");
    EXPECT_EQ(q.process().wait_exit(15s), 0);
}

TEST(Compression, EachCodingRoundTripsAndSkipsWhereItShould) {
    TempDir dir;
    const std::string script = javascript_like(100 * 1024);
    dir.write("app.js", script);
    // These ten bytes are below the size worth compressing. The PNG has the size but is of a type
    // that is compressed already. Both are expected back without a coding.
    dir.write("tiny.js", "let a = 1;");
    dir.write("logo.png", std::string(4096, 'p'));
    dir.write("pre.js", script);
    // Plain text under a compressed name: a reply with exactly this body can only be the sibling
    // file sent untouched.
    dir.write("pre.js.gz", "precompressed gzip bytes");
    dir.write("pre.js.br", "precompressed br bytes");
    dir.write("m/app.js", script);
    RunningQuarlet q(dir.path(), "", "[[server.route]]\npath = \"/m\"\nifs = \"m\"\n");

    // Each coding is tried on the root folder and on the mounted one. Decoding back to the script
    // proves that the body really uses the coding its header names.
    for (const Coding coding : {Coding::gzip, Coding::deflate, Coding::br, Coding::zstd}) {
        const std::string name(coding_name(coding));
        for (const char* target : {"/app.js", "/m/app.js"}) {
            const auto r = http_get(q.port(), target, {{"Accept-Encoding", name}});
            EXPECT_EQ(r[http::field::content_encoding], name) << target;
            EXPECT_EQ(r[http::field::vary], "accept-encoding") << target;
            EXPECT_EQ(decode(coding, r.body()), script) << name << " " << target;
        }
    }
    // Preference by q-value, ties going to br.
    EXPECT_EQ(http_get(q.port(), "/app.js", {{"Accept-Encoding", "gzip;q=0.5, zstd"}})[http::field::content_encoding],
              "zstd");
    EXPECT_EQ(http_get(q.port(), "/app.js", {{"Accept-Encoding", "gzip, br"}})[http::field::content_encoding], "br");

    struct Skip {
        http::verb method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // In order: too small, an image, no coding asked for, a byte range, and HEAD. The last three
    // ask for the same file that was compressed above, so the request alone makes the difference.
    const std::vector<Skip> skipped = {
        {http::verb::get, "/tiny.js", {{"Accept-Encoding", "gzip"}}},
        {http::verb::get, "/logo.png", {{"Accept-Encoding", "gzip"}}},
        {http::verb::get, "/app.js", {}},
        {http::verb::get, "/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-99"}}},
        {http::verb::head, "/app.js", {{"Accept-Encoding", "gzip"}}},
    };
    for (const auto& s : skipped) {
        const auto r = http_request(q.port(), s.method, s.target, s.headers);
        EXPECT_EQ(r.count(http::field::content_encoding), 0u) << s.target;
    }

    // The root folder sends precompressed siblings as they are.
    const auto gz = http_get(q.port(), "/pre.js", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(gz[http::field::content_encoding], "gzip");
    EXPECT_EQ(gz.body(), "precompressed gzip bytes");
    // The type is that of the script, not of the .gz file the bytes came from.
    EXPECT_EQ(gz[http::field::content_type], "text/javascript");
    const auto br = http_get(q.port(), "/pre.js", {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(br.body(), "precompressed br bytes");
    // A mounted folder does not look for them.
    dir.write("m/pre.js", script);
    dir.write("m/pre.js.gz", "precompressed gzip bytes");
    // The text in the .gz file is not valid gzip, so a successful decode shows that the reply was
    // compressed afresh from pre.js.
    EXPECT_EQ(decode(Coding::gzip, http_get(q.port(), "/m/pre.js", {{"Accept-Encoding", "gzip"}}).body()), script);
    EXPECT_EQ(q.stop(), 0);
}

}  // namespace
}  // namespace quarlet::testing
