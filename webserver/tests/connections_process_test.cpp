// How the real binary takes and keeps connections: a burst spread over the
// workers, connections that wait between requests holding no buffer, and
// requests whose bytes come in every shape.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "quarlet_fixture.hpp"

namespace quarlet::testing {
namespace {

using namespace std::chrono_literals;
using tessel::testing::TempDir;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// One client connection, written and read by hand.
class Client {
public:
    Client(asio::io_context& context, std::uint16_t port) : socket_(context) {
        asio::connect(socket_, tcp::resolver(context).resolve("localhost", std::to_string(port)));
    }
    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    http::response<http::string_body> answer() {
        http::response<http::string_body> response;
        http::read(socket_, buffer_, response);
        return response;
    }

private:
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

TEST(Connections, ABurstOfConnectionsIsAllAnswered) {
    TempDir dir;
    dir.write("page.html", "page");
    RunningQuarlet q(dir.path());
    asio::io_context context;
    // Far more connections than workers, all open before any request: they
    // go to the workers in turn, so every worker serves some of them.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 64; ++i) clients.push_back(std::make_unique<Client>(context, q.port()));
    for (auto& c : clients) c->send(get("/page.html"));
    for (auto& c : clients) {
        const auto r = c->answer();
        EXPECT_EQ(r.result_int(), 200);
        EXPECT_EQ(r.body(), "page");
    }
    // And each of them serves on.
    for (auto& c : clients) c->send(get("/page.html"));
    for (auto& c : clients) EXPECT_EQ(c->answer().result_int(), 200);
    EXPECT_EQ(q.stop(), 0);
}

TEST(Connections, RequestsInEveryShapeOnAKeptConnection) {
    TempDir dir;
    dir.write("page.html", "page");
    dir.write("other.html", "other");
    RunningQuarlet q(dir.path());
    asio::io_context context;
    Client kept(context, q.port());

    kept.send(get("/page.html"));
    EXPECT_EQ(kept.answer().body(), "page");

    // Two requests in one write: both answered, in order.
    kept.send(get("/page.html") + get("/other.html"));
    EXPECT_EQ(kept.answer().body(), "page");
    EXPECT_EQ(kept.answer().body(), "other");

    // A head far larger than what a waiting connection first reads, at once.
    const std::string big_field = "X-Filler: " + std::string(6000, 'f') + "\r\n";
    kept.send(get("/other.html", big_field));
    EXPECT_EQ(kept.answer().body(), "other");

    // The same head in pieces, the first of them a few bytes only.
    const std::string head = get("/page.html", big_field);
    for (const auto& [at, size] : {std::pair<std::size_t, std::size_t>{0, 5}, {5, 100}, {105, std::string::npos}}) {
        kept.send(head.substr(at, size));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(kept.answer().body(), "page");

    // A request with a body, then one without, on the same connection.
    kept.send("POST /page.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello" + get("/page.html"));
    EXPECT_EQ(kept.answer().result_int(), 405);
    EXPECT_EQ(kept.answer().body(), "page");
    EXPECT_EQ(q.stop(), 0);
}

TEST(Connections, AConnectionThatWaitedIsServedAgain) {
    TempDir dir;
    dir.write("page.html", "page");
    RunningQuarlet q(dir.path());
    asio::io_context context;
    Client kept(context, q.port());
    kept.send(get("/page.html"));
    EXPECT_EQ(kept.answer().body(), "page");

    // Meanwhile a burst of other connections comes and goes: once it is over
    // the server gives memory back, and the waiting connection must not lose
    // anything of its own.
    {
        std::vector<std::unique_ptr<Client>> burst;
        for (int i = 0; i < 100; ++i) burst.push_back(std::make_unique<Client>(context, q.port()));
        for (auto& c : burst) c->send(get("/page.html"));
        for (auto& c : burst) EXPECT_EQ(c->answer().result_int(), 200);
    }
    // Long enough for the time limits to be looked over and the memory to
    // be trimmed (both within about a second), far below the idle limit.
    std::this_thread::sleep_for(1500ms);

    kept.send(get("/page.html"));
    const auto r = kept.answer();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "page");
    EXPECT_EQ(q.stop(), 0);
}

}  // namespace
}  // namespace quarlet::testing
