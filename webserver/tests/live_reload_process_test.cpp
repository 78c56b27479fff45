// Live reload against the real binary: saved files reach the clients of
// "/ws", skipped files never do, the upgrade checks, and the close frame at
// the stop.
//
// Each save below goes to a file of its own or carries a time of its own: two
// saves of one file within the clock's tick would share a last-write time.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "quarlet_fixture.hpp"
#include "websocket_client.hpp"

namespace quarlet::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using tessel::testing::TempDir;
using tessel::testing::write_file;

// The message for a file whose text and path need no escapes.
std::string message(const std::string& path, const std::string& content) {
    return "{\"content\":\"" + content + "\",\"path\":\"" + path + "\"}";
}

// Sets the last-write time before the file is closed, so the close is
// reported with that time.
void write_with_time(const fs::path& path, std::string_view content, std::time_t seconds) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class LiveReloadSite : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("site/index.html", "index");
        dir.write("site/css/site.css", "body {}");
        quarlet = std::make_unique<RunningQuarlet>(
            dir.path(), "",
            "[[server.route]]\npath = \"/docs\"\nifs = \"site\"\nwatch = true\n"
            "[[server.headers]]\nkey = \"X-Site\"\nvalue = \"docs\"\n");
    }

    fs::path site(const std::string& relative) const { return dir.path() / "site" / relative; }
    std::uint16_t port() const { return quarlet->port(); }

    // Saves a marker file and expects its message next, so that nothing was
    // sent in between.
    void expect_only_marker(WebSocketClient& client, const std::string& marker) {
        write_file(site(marker), marker);
        EXPECT_EQ(client.next_text(), message("/docs/" + marker, marker));
    }

    TempDir dir;
    std::unique_ptr<RunningQuarlet> quarlet;
};

TEST_F(LiveReloadSite, ASavedFileReachesTheClientAsOneTextFrame) {
    EXPECT_TRUE(quarlet->saw_line("INFO webserver::api: IFS path: site"));
    EXPECT_TRUE(quarlet->saw_line("INFO webserver::api: Watching for changes on: site"));
    WebSocketClient client(port());
    // What the client sends is not used; WebSocket itself answers a ping.
    client.send(1, "hello");
    client.send(9, "are you there");
    const auto pong = client.next_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10u);

    write_file(site("a.html"), "say \"hi\"\\\n\t\x01\x7f é");
    const auto frame = client.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 1u);
    EXPECT_TRUE(frame->fin);
    EXPECT_EQ(frame->payload, "{\"content\":\"say \\\"hi\\\"\\\\\\n\\t\\u0001\x7f é\",\"path\":\"/docs/a.html\"}");

    write_file(site("css/site.css"), "p {}");
    EXPECT_EQ(client.next_text(), message("/docs/css/site.css", "p {}"));

    // A large file is still one frame.
    const std::string large(300 * 1024, 'x');
    write_file(site("large.js"), large);
    const auto large_frame = client.next_frame();
    ASSERT_TRUE(large_frame);
    EXPECT_TRUE(large_frame->fin);
    EXPECT_EQ(large_frame->payload, message("/docs/large.js", large));
}

TEST_F(LiveReloadSite, AnEditorsRenameOverTheFileIsASave) {
    WebSocketClient client(port());
    write_file(dir / "index.tmp", "new index");  // outside the watched folder
    fs::rename(dir / "index.tmp", site("index.html"));
    EXPECT_EQ(client.next_text(), message("/docs/index.html", "new index"));
}

TEST_F(LiveReloadSite, ASubfolderMadeAfterTheStartIsWatched) {
    WebSocketClient client(port());
    fs::create_directories(site("new/deeper"));
    write_file(site("new/deeper/x.js"), "x");
    // Found while its folder came under watch, the file may be sent half
    // written first; the save itself follows.
    auto text = client.next_text();
    if (text == message("/docs/new/deeper/x.js", "")) text = client.next_text();
    EXPECT_EQ(text, message("/docs/new/deeper/x.js", "x"));
}

TEST_F(LiveReloadSite, TheSameLastWriteTimeIsSentOnce) {
    WebSocketClient client(port());
    const std::time_t time = 1'700'000'000;
    write_with_time(site("a.html"), "one", time);
    EXPECT_EQ(client.next_text(), message("/docs/a.html", "one"));
    write_with_time(site("a.html"), "two", time);  // taken for a repeat of the save before
    expect_only_marker(client, "marker.txt");
    write_with_time(site("a.html"), "three", time + 1);
    EXPECT_EQ(client.next_text(), message("/docs/a.html", "three"));
}

TEST_F(LiveReloadSite, FilesThatAreNeverSent) {
    WebSocketClient client(port());
    const std::time_t time = 1'700'000'000;
    fs::create_directories(dir / "outside");
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"text that is not UTF-8", [&] { write_with_time(site("bad.html"), "\xff\xfe", time); }},
        // Its time was recorded all the same.
        {"the same time again, now UTF-8", [&] { write_with_time(site("bad.html"), "fine now", time); }},
        {"a link that points outside",
         [&] {
             write_file(dir / "outside" / "secret.txt", "secret");
             fs::create_symlink(dir / "outside" / "secret.txt", dir / "link.tmp");
             fs::rename(dir / "link.tmp", site("link.txt"));
         }},
        {"a file removed", [&] { fs::remove(site("index.html")); }},
        {"a folder made", [&] { fs::create_directories(site("empty")); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        expect_only_marker(client, "marker-" + std::to_string(++n) + ".txt");
    }
}

TEST_F(LiveReloadSite, AClientThatConnectsAfterAChangeDoesNotGetIt) {
    WebSocketClient first(port());
    write_file(site("a.html"), "before");
    EXPECT_EQ(first.next_text(), message("/docs/a.html", "before"));

    WebSocketClient second(port());
    write_file(site("b.html"), "after");
    EXPECT_EQ(second.next_text(), message("/docs/b.html", "after"));
    EXPECT_EQ(first.next_text(), message("/docs/b.html", "after"));
}

TEST_F(LiveReloadSite, UpgradeRequestsAreCheckedInOrder) {
    const std::string key(WebSocketClient::key);
    using tessel::testing::Headers;
    const std::pair<std::string, std::string> connection{"Connection", "Upgrade"}, upgrade{"Upgrade", "websocket"},
        ws_key{"Sec-WebSocket-Key", key}, version{"Sec-WebSocket-Version", "13"};
    struct Case {
        const char* name;
        http::verb method;
        Headers headers;
        unsigned status;
        std::string body;
    };
    const std::string no_connection = "Connection header did not include 'upgrade'";
    const std::string no_upgrade = "`Upgrade` header did not include 'websocket'";
    const std::string no_key = "`Sec-WebSocket-Key` header missing";
    const std::string no_version = "`Sec-WebSocket-Version` header did not include '13'";
    const Case cases[] = {
        {"no upgrade headers", http::verb::get, {}, 400, no_connection},
        {"Connection without upgrade", http::verb::get, {{"Connection", "keep-alive"}, upgrade, ws_key, version}, 400,
         no_connection},
        {"upgrade only in a second Connection field", http::verb::get,
         {{"Connection", "keep-alive"}, {"Connection", "upgrade"}, upgrade, ws_key, version}, 400, no_connection},
        {"no Upgrade", http::verb::get, {connection, ws_key, version}, 400, no_upgrade},
        {"Upgrade to another protocol", http::verb::get, {connection, {"Upgrade", "h2c"}, ws_key, version}, 400,
         no_upgrade},
        {"no key, no version", http::verb::get, {connection, upgrade}, 400, no_key},
        {"no version", http::verb::get, {connection, upgrade, ws_key}, 400, no_version},
        {"version 8", http::verb::get, {connection, upgrade, ws_key, {"Sec-WebSocket-Version", "8"}}, 400,
         no_version},
        // HEAD is served with GET; the answer carries no body.
        {"HEAD", http::verb::head, {connection, upgrade, ws_key, version}, 405, "Request method must be `GET`"},
        // The route serves GET only: the router answers.
        {"POST", http::verb::post, {connection, upgrade, ws_key, version}, 405, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = tessel::testing::http_request(port(), c.method, "/ws", c.headers);
        EXPECT_EQ(r.result_int(), c.status);
        EXPECT_EQ(r[http::field::content_length], std::to_string(c.body.size()));
        if (c.method == http::verb::get) {
            EXPECT_EQ(r.body(), c.body);
            EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
        }
        EXPECT_EQ(r["X-Site"], "docs");
    }

    // Accepted: no subprotocol is chosen, and the configured headers come along.
    WebSocketClient client(port(), "Sec-WebSocket-Protocol: chat\r\n");
    const std::string head = lower(client.answer_head());
    EXPECT_NE(head.find("sec-websocket-accept: " + lower(std::string(WebSocketClient::accept)) + "\r\n"),
              std::string::npos) << head;
    EXPECT_EQ(head.find("sec-websocket-protocol"), std::string::npos) << head;
    EXPECT_NE(head.find("x-site: docs\r\n"), std::string::npos) << head;
    // Nothing is sent on connection: the first frame is the first change.
    write_file(site("first.html"), "first");
    const auto frame = client.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, message("/docs/first.html", "first"));
}

TEST_F(LiveReloadSite, TheStopSendsEveryClientACloseFrameWithoutPayload) {
    WebSocketClient answering(port());
    WebSocketClient silent(port());
    quarlet->process().send_signal(SIGINT);
    for (auto* client : {&answering, &silent}) {
        const auto frame = client->next_frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, 8u);
        EXPECT_TRUE(frame->fin);
        EXPECT_EQ(frame->payload, "");
    }
    answering.send(8, "");
    EXPECT_FALSE(answering.next_frame());
    EXPECT_TRUE(answering.ended());
    // The silent one is given up after a moment.
    EXPECT_EQ(quarlet->process().wait_exit(15s), 0);
    EXPECT_FALSE(silent.next_frame());
    EXPECT_TRUE(silent.ended());
}

TEST_F(LiveReloadSite, AStuckClientHoldsUpNoOne) {
    WebSocketClient stuck(port());  // never reads
    WebSocketClient reading(port());
    // Far more than the socket buffers of the stuck client hold.
    const std::string text(512 * 1024, 'x');
    for (int i = 0; i < 60; ++i) {
        const std::string name = "big-" + std::to_string(i) + ".txt";
        write_file(site(name), text);
        ASSERT_EQ(reading.next_text(), message("/docs/" + name, text)) << i;
    }
    quarlet->process().send_signal(SIGINT);
    const auto close = reading.next_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 8u);
    EXPECT_EQ(quarlet->process().wait_exit(15s), 0);
}

// The URL path of a message.
std::string path_of(const std::string& message) {
    const auto at = message.rfind("\"path\":\"");
    return at == std::string::npos ? std::string() : message.substr(at + 8, message.size() - at - 10);
}

// Reads messages on a thread of its own until `expected` paths arrived or
// none came for a while.
class Collector {
public:
    Collector(WebSocketClient& client, std::size_t expected)
        : thread_([this, &client, expected] {
              while (paths_.size() < expected) {
                  const auto text = client.next_text(20s);
                  if (!text) break;
                  paths_.insert(path_of(*text));
              }
          }) {}
    const std::set<std::string>& paths() {
        if (thread_.joinable()) thread_.join();
        return paths_;
    }

private:
    std::set<std::string> paths_;
    std::thread thread_;
};

// As many clients as the server has workers (one per processor), so that
// one of them shares its worker with the folder's watch task.
std::vector<std::unique_ptr<WebSocketClient>> one_client_per_worker(std::uint16_t port) {
    std::vector<std::unique_ptr<WebSocketClient>> clients;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
        clients.push_back(std::make_unique<WebSocketClient>(port));
    }
    return clients;
}

// The fewest files any client received.
std::size_t fewest(std::vector<std::unique_ptr<Collector>>& collectors) {
    std::size_t least = std::numeric_limits<std::size_t>::max();
    for (auto& c : collectors) least = std::min(least, c->paths().size());
    return least;
}

TEST_F(LiveReloadSite, EveryFileOfABurstReachesEveryReadingClient) {
    constexpr std::size_t files = 5000;
    auto clients = one_client_per_worker(port());
    std::vector<std::unique_ptr<Collector>> collectors;
    for (auto& c : clients) collectors.push_back(std::make_unique<Collector>(*c, files));
    // Written into a folder made after the start, while its watch is being set up.
    fs::create_directory(site("burst"));
    for (std::size_t i = 0; i < files; ++i) write_file(site("burst/f" + std::to_string(i) + ".txt"), std::to_string(i));
    const std::size_t least = fewest(collectors);
    std::cout << "each of " << clients.size() << " clients received at least " << least << " of " << files
              << " files written into a new folder\n";
    EXPECT_EQ(least, files);
}

TEST_F(LiveReloadSite, EveryFileOfAFolderRenamedInReachesEveryReadingClient) {
    constexpr std::size_t files = 1000;
    for (std::size_t i = 0; i < files; ++i) dir.write("prepared/f" + std::to_string(i) + ".txt", std::to_string(i));
    auto clients = one_client_per_worker(port());
    std::vector<std::unique_ptr<Collector>> collectors;
    for (auto& c : clients) collectors.push_back(std::make_unique<Collector>(*c, files));
    fs::rename(dir / "prepared", site("moved"));
    const std::size_t least = fewest(collectors);
    std::cout << "each of " << clients.size() << " clients received at least " << least << " of " << files
              << " files of a folder renamed in\n";
    EXPECT_EQ(least, files);
}

TEST_F(LiveReloadSite, AClientMessageOverTheLimitClosesItsConnection) {
    WebSocketClient client(port());
    EXPECT_EQ(client.answer_head().find("Boost.Beast"), std::string::npos) << client.answer_head();
    // Up to the limit, what a client sends is read and dropped.
    client.send(1, std::string(64 * 1024, 'a'));
    expect_only_marker(client, "after-the-largest.txt");
    // One byte more, and the server closes the connection: with a close
    // frame saying why, unless the reset of its unread rest overtakes it.
    (void)client.send(1, std::string(64 * 1024 + 1, 'a'));
    while (const auto frame = client.next_frame()) {
        ASSERT_EQ(frame->opcode, 8u);
        EXPECT_EQ(frame->payload.substr(0, 2), std::string("\x03\xf1", 2));  // 1009: message too big
    }
    EXPECT_TRUE(client.ended());
}

TEST(LiveReloadStartUp, AWatchedFolderThatIsNotThereEndsTheStart) {
    TempDir dir;
    dir.write("webconfig.toml", make_config(tessel::testing::free_port(), "",
                                            "[[server.route]]\npath = \"/docs\"\nifs = \"missing\"\nwatch = true\n"));
    LaunchOptions options;
    options.argv = {QUARLET_EXE, "-r", dir.path().string()};
    const auto r = tessel::testing::run_to_exit(options, 10s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot watch missing: No such file or directory\n");
}

}  // namespace
}  // namespace quarlet::testing
