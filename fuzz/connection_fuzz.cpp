// A whole client connection, in process, on the assembled app, over a
// socket pair (a loopback connection for every input would run the machine
// out of ports): the input is what the client sends (HTTP/1 requests, the
// HTTP/2 preface and frames with HPACK, WebSocket frames after an upgrade to
// "/ws"), then it closes its sending side and reads everything until the
// server closes.
//
// The app serves a site folder with a mounted folder, a route to an upstream
// that refuses connections, plugin calls (no plugin is there) and live
// reload. The server ends every connection once its client has closed its
// side and the exchanges are answered; its HTTP/1 answers are well framed,
// one for each request; a redirect stays on this host; nothing beside the
// site is ever sent.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.hpp"
#include "net/connection_registry.hpp"
#include "net/shutdown_signal.hpp"
#include "platform/process.hpp"
#include "routing/app.hpp"
#include "server/connection.hpp"
#include "services/live_reload/live_reload.hpp"
#include "services/plugin_pool.hpp"

namespace {

using namespace quarlet;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr std::string_view outside_content = "beside the site";
constexpr auto patience = std::chrono::seconds(10);

struct TestServer {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
    std::shared_ptr<ConnectionRegistry> connections = ConnectionRegistry::create();
    ShutdownSignal shutdown;
    std::unique_ptr<LiveReload> live_reload;
    std::shared_ptr<const Service> service;
};
TestServer* server = nullptr;

void write(const fs::path& file, std::string_view content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// What the server sends until it closes; nullopt when it has not closed
// within the patience.
std::optional<std::string> exchange(std::string_view sent) {
    // The server's end is a stream socket as an accepted one is; nothing it
    // does with it needs the socket to be TCP.
    int ends[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    const int fd = ends[0];
    tcp::socket accepted(server->context);
    error_code ec;
    accepted.assign(tcp::v4(), ends[1], ec);
    FUZZ_CHECK(!ec);
    asio::post(server->context, [socket = std::move(accepted)]() mutable {
        serve_connection(std::move(socket), server->service, server->connections->add());
    });

    std::string received;
    char buffer[16384];
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::size_t written = 0;
    bool shut = false;
    for (;;) {
        if (written == sent.size() && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        if (p.revents & POLLOUT) {
            const ssize_t n = ::send(fd, sent.data() + written, sent.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) written = sent.size();  // the server has gone
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;  // closed (or reset)
            }
        }
    }
    ::close(fd);
    return received;
}

// Feeds a parser what it takes of `text` until its message is whole (or
// the text ends: then the end of the input, when `at_end`); what was used
// goes from the front of `text`.
template <class Parser>
bool parse_one(Parser& parser, std::string_view& text, bool at_end, error_code& ec) {
    parser.eager(true);
    while (!parser.is_done()) {
        const std::size_t used = parser.put(asio::buffer(text.data(), text.size()), ec);
        text.remove_prefix(used);
        if (ec == http::error::need_more) ec = {};
        if (ec) return false;
        if (used == 0 || text.empty()) {
            if (parser.is_done()) break;
            if (!at_end || !text.empty()) return false;
            parser.put_eof(ec);
            return !ec && parser.is_done();
        }
    }
    return true;
}

// A request body that is counted, not kept: the server reads bodies of
// any length.
struct DroppedBody {
    struct value_type {};
    struct reader {
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, error_code& ec) {
            ec = {};
            return beast::buffer_bytes(buffers);
        }
        void finish(error_code& ec) { ec = {}; }
    };
};

// The methods of the HTTP/1 requests the server may answer, in order: the
// whole ones, and then the first that is not whole if its head is (it is
// answered before its body is read, and the body's end closes the
// connection).
std::vector<http::verb> request_methods(std::string_view sent) {
    std::vector<http::verb> methods;
    while (!sent.empty()) {
        http::request_parser<DroppedBody> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(boost::none);
        error_code ec;
        const bool whole = parse_one(parser, sent, false, ec);
        if (parser.is_header_done()) methods.push_back(parser.get().method());
        if (!whole) break;
    }
    return methods;
}

void check_location(std::string_view location) {
    FUZZ_CHECK(location.starts_with('/') && !location.starts_with("//"));
    const std::string_view path = location.substr(0, location.find('?'));
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte != '\\' && byte >= 0x20 && byte != 0x7F);
    }
}

// Each answer parses whole, in the order of the requests (an interim 1xx
// answer before the final one), until the connection is handed over or
// ends. A final answer beyond the requests can only be the refusal of a head
// the server could not read, which ends the connection.
void check_http1_answers(std::string_view sent, std::string_view received) {
    const auto methods = request_methods(sent);
    std::size_t answered = 0;
    while (!received.empty()) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        if (answered < methods.size() && methods[answered] == http::verb::head) parser.skip(true);
        error_code ec;
        FUZZ_CHECK(parse_one(parser, received, true, ec));
        const auto& answer = parser.get();
        if (const auto location = answer[http::field::location]; !location.empty()) check_location(location);
        const unsigned status = answer.result_int();
        if (status == 101) return;  // WebSocket frames follow
        if (status >= 200) {
            if (answered == methods.size()) FUZZ_CHECK(status >= 400 && !answer.keep_alive());
            ++answered;
        }
        if (!answer.keep_alive()) {
            FUZZ_CHECK(received.empty());
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // As quarlet itself: a write to a peer that has gone fails, it does not
    // end the process.
    tessel::platform::ignore_broken_pipes();
    char name[] = "/tmp/tessel-fuzz-connection-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    const fs::path top = name;
    const fs::path site = top / "site";
    write(site / "index.html", "site index");
    write(site / "style.css", "body { color: red; }");
    write(site / "big.txt", std::string(100000, 'b'));
    write(site / "app.js", "function app() { return 'app'; } // long enough to be compressed");
    write(site / "app.js.gz", "gzip of app.js");
    write(site / "sub/index.html", "sub index");
    write(site / "docs-folder/a.css", "a { }");
    write(top / "outside.txt", outside_content);
    static const fs::path made = top;
    std::atexit([] { std::error_code ec; fs::remove_all(made, ec); });

    server = new TestServer;
    server->live_reload = std::make_unique<LiveReload>(server->shutdown);

    StartupConfig config;
    config.root = fs::canonical(site);
    config.server.address = "127.0.0.1:1";  // "/out/": nothing listens there
    config.server.route = std::vector<WebRoute>{
        WebRoute{.path = "/docs", .ifs = (site / "docs-folder").string()},
        WebRoute{.path = "/api/{*rest}", .address = "127.0.0.1:1"},
    };
    config.server.headers = std::vector<ServerHeader>{{"X-Test", "1"}};
    AppEnvironment env;
    env.live_reload = server->live_reload.get();
    env.plugin_pool = std::make_shared<PluginPool>(1, 1);
    auto app = assemble_app(config, env);
    if (!app) std::abort();
    server->service = *app;
    // A fault that escapes a task ends the process here, as a finding.
    server->thread = std::thread([] { server->context.run(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view sent = tessel::fuzz::as_text(data, size);
    const auto received = exchange(sent);
    // The server ends the connection once its client has closed its side.
    FUZZ_CHECK(received.has_value());
    FUZZ_CHECK(server->connections->wait_until_empty(patience));
    FUZZ_CHECK(server->live_reload->tasks->wait_until_empty(patience));

    FUZZ_CHECK(received->find(outside_content) == std::string::npos);
    if (sent.starts_with("PRI * HTTP/2.0\r\n\r\n")) {
        // HTTP/2: the server's SETTINGS come first (or nothing, for a
        // client that sent too little).
        FUZZ_CHECK(received->size() < 9 || static_cast<unsigned char>((*received)[3]) == 0x4);
    } else {
        check_http1_answers(sent, *received);
    }
    return 0;
}
