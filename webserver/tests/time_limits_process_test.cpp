// Peers that stop moving, against the real binary: each is let go within the
// server's limits. These waits are real, so the cases run side by side.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <future>
#include <set>
#include <poll.h>

#include "h2_frames.hpp"
#include "quarlet_fixture.hpp"
#include "test_support/test_upstream.hpp"

namespace quarlet::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessel::testing::Reply;
using tessel::testing::Seen;
using tessel::testing::TempDir;
using tessel::testing::TestUpstream;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The server's inactivity and idle limits.
constexpr auto limit = 60s;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// How many of the process's descriptors are open on a file of that name.
int descriptors_on(pid_t pid, const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec).filename() == name) ++n;
    }
    return n;
}

// A plain connection to the server, read with time limits.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : socket_(context_) {
        asio::connect(socket_, tcp::resolver(context_).resolve("localhost", std::to_string(port)));
    }
    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

    // Reads until the server closes (true) or nothing came for `quiet`.
    bool read_to_end(std::chrono::milliseconds quiet, std::uint64_t* received = nullptr) {
        char chunk[65536];
        for (;;) {
            pollfd fd{socket_.native_handle(), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(quiet.count())) <= 0) return false;
            boost::system::error_code ec;
            const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
            if (received != nullptr) *received += n;
            if (ec) return true;
        }
    }

private:
    asio::io_context context_;
    tcp::socket socket_;
};

TEST(TimeLimits, PeersThatStopMovingAreLetGo) {
    TestUpstream silent([](const Seen&) { return Reply(); });  // takes a request and never answers
    TempDir dir;
    const std::uint64_t big_size = 64 << 20;
    dir.write("big.bin", std::string(big_size, 'z'));
    RunningQuarlet q(dir.path(), silent.authority());
    const auto start = Clock::now();

    // An upstream that takes the request and says nothing: 500.
    auto upstream = std::async(std::launch::async, [&] {
        const auto r = tessel::testing::http_request(q.port(), boost::beast::http::verb::get, "/out/held", {}, {}, 150s);
        EXPECT_EQ(r.result_int(), 500);
        return seconds_since(start);
    });
    // A body announced and never sent.
    auto body = std::async(std::launch::async, [&] {
        RawClient client(q.port());
        client.send("POST /plugins/example.echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n[1,");
        EXPECT_TRUE(client.read_to_end(150s));
        return seconds_since(start);
    });
    // A connection that never sends a request.
    auto idle = std::async(std::launch::async, [&] {
        RawClient client(q.port());
        EXPECT_TRUE(client.read_to_end(150s));
        return seconds_since(start);
    });
    // An HTTP/2 connection without a stream: a GOAWAY, then the end.
    auto idle_http2 = std::async(std::launch::async, [&] {
        h2::Connection client(q.port());
        bool goaway = false;
        while (auto frame = client.next_frame(150s)) goaway = goaway || frame->type == h2::goaway;
        EXPECT_TRUE(goaway);
        EXPECT_TRUE(client.ended());
        return seconds_since(start);
    });
    // A client that keeps its window shut (SETTINGS_INITIAL_WINDOW_SIZE 0
    // and no WINDOW_UPDATE) takes nothing either, though nothing waits to be
    // written: its streams are reset, and the connection, all of whose
    // streams were held, ends with a GOAWAY.
    auto shut_window = std::async(std::launch::async, [&] {
        h2::Connection client(q.port(), h2::setting(h2::initial_window_size, 0));
        const std::set<std::uint32_t> streams = {1, 3, 5};
        for (const auto id : streams) {
            client.send(h2::frame(h2::headers, h2::end_stream | h2::end_headers, id, h2::get_request_block("/big.bin")));
        }
        std::set<std::uint32_t> reset;
        bool goaway = false;
        while (auto frame = client.next_frame(150s)) {
            EXPECT_NE(frame->type, h2::data);
            if (frame->type == h2::rst_stream) {
                EXPECT_EQ(h2::error_code_of(*frame), h2::cancel);
                EXPECT_FALSE(goaway);
                reset.insert(frame->stream);
            }
            goaway = goaway || frame->type == h2::goaway;
        }
        EXPECT_EQ(reset, streams);
        EXPECT_TRUE(goaway);
        EXPECT_TRUE(client.ended());
        return seconds_since(start);
    });
    // One stream held by the window, another by the silent upstream: the
    // held one is reset, and the connection serves the other on.
    auto one_stream_held = std::async(std::launch::async, [&] {
        h2::Connection client(q.port(), h2::setting(h2::initial_window_size, 0));
        client.send(h2::frame(h2::headers, h2::end_stream | h2::end_headers, 1, h2::get_request_block("/big.bin")));
        std::this_thread::sleep_for(10s);
        client.send(h2::frame(h2::headers, h2::end_stream | h2::end_headers, 3, h2::get_request_block("/out/held")));
        double reset_s = 0;
        for (;;) {
            auto frame = client.next_frame(150s);
            if (!frame) {
                ADD_FAILURE() << "the connection ended before the proxied answer";
                break;
            }
            EXPECT_NE(frame->type, h2::goaway);
            if (frame->type == h2::rst_stream && frame->stream == 1) reset_s = seconds_since(start);
            // The proxied request's answer (500) comes after its own limit.
            if (frame->type == h2::headers && frame->stream == 3) break;
        }
        return reset_s;
    });
    // Meanwhile the held streams keep their file open.
    std::this_thread::sleep_for(5s);
    EXPECT_GE(descriptors_on(q.process().pid(), "big.bin"), 4);
    // A client that takes nothing of a large answer: when it reads at last,
    // the server has given up.
    auto not_reading = std::async(std::launch::async, [&] {
        RawClient client(q.port());
        client.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        std::this_thread::sleep_for(limit + 8s);
        std::uint64_t received = 0;
        EXPECT_TRUE(client.read_to_end(10s, &received));
        EXPECT_LT(received, big_size);
        return 0.0;
    });

    const auto within_limit = [](double seconds) { return seconds > 50 && seconds < 100; };
    const double upstream_s = upstream.get();
    const double body_s = body.get();
    const double idle_s = idle.get();
    const double idle_http2_s = idle_http2.get();
    const double shut_window_s = shut_window.get();
    const double one_stream_held_s = one_stream_held.get();
    not_reading.get();
    std::cout << "let go after: silent upstream " << upstream_s << " s, unsent body " << body_s
              << " s, idle HTTP/1 " << idle_s << " s, idle HTTP/2 " << idle_http2_s << " s, shut window "
              << shut_window_s << " s, one stream of two held " << one_stream_held_s << " s\n";
    EXPECT_PRED1(within_limit, upstream_s);
    EXPECT_PRED1(within_limit, body_s);
    EXPECT_PRED1(within_limit, idle_s);
    EXPECT_PRED1(within_limit, idle_http2_s);
    EXPECT_PRED1(within_limit, shut_window_s);
    EXPECT_PRED1(within_limit, one_stream_held_s);
    // The files of the streams let go are closed.
    const auto deadline = Clock::now() + 10s;
    while (descriptors_on(q.process().pid(), "big.bin") > 0 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(descriptors_on(q.process().pid(), "big.bin"), 0);
    EXPECT_EQ(q.stop(), 0);
}

}  // namespace
}  // namespace quarlet::testing
