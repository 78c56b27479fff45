#include "test_support/test_upstream.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "test_support/child_process.hpp"

namespace tessel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// With this token an operation returns its error code in a tuple instead of throwing, so a dropped
// connection ends a coroutine quietly through co_return.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// The program's path found through PATH, as the process launcher wants one.
std::string program_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

}  // namespace

// Held by shared_ptr from TestUpstream and from the coroutines, so it outlives whichever goes
// first. The mutex guards seen and the counters; handler and tls are set before the thread starts
// and not changed later.
struct TestUpstream::State {
    Handler handler;
    std::shared_ptr<ssl::context> tls;
    std::mutex mutex;
    std::vector<Seen> seen;
    int connections = 0;
    int open = 0;
    int peak_open = 0;

    // Counts a connection as open for as long as it lives.
    struct OpenConnection {
        explicit OpenConnection(State& s) : state(s) {
            std::lock_guard lock(state.mutex);
            state.peak_open = std::max(state.peak_open, ++state.open);
        }
        ~OpenConnection() {
            std::lock_guard lock(state.mutex);
            --state.open;
        }
        State& state;
    };

    static asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<State> state) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(nothrow);
            if (ec) co_return;
            int index = 0;
            {
                std::lock_guard lock(state->mutex);
                index = state->connections++;
            }
            asio::co_spawn(acceptor.get_executor(), session(std::move(socket), state, index), asio::detached);
        }
    }

    static asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<State> state, int connection) {
        // Counts from before the TLS handshake until the coroutine ends, whichever co_return ends
        // it.
        const OpenConnection counted(*state);
        if (!state->tls) co_return co_await serve(socket, *state, connection, {});
        ssl::stream<tcp::socket> stream(std::move(socket), *state->tls);
        if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, nothrow); ec) co_return;
        const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        co_await serve(stream, *state, connection, sni != nullptr ? sni : "");
    }

    template <class Stream>
    static asio::awaitable<void> serve(Stream& stream, State& state, int connection, std::string sni) {
        // Lives across requests because a read may take in bytes of the next one, which the
        // following read then needs.
        beast::flat_buffer buffer;
        for (int index = 0;; ++index) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(boost::none);
            if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow); ec) co_return;
            auto& req = parser.get();
            Seen seen{std::string(req.method_string()), std::string(req.target()), req.base(), std::move(req.body()),
                      connection, index, sni};
            // The handler runs on the server's thread without the lock, so it may call the
            // accessors, but a handler that blocks holds up every connection.
            const Reply reply = state.handler(seen);
            {
                // Recorded before anything is written, so a test that has received the answer
                // finds its request in seen().
                std::lock_guard lock(state.mutex);
                state.seen.push_back(std::move(seen));
            }
            // With no bytes and no later pieces nothing is written, and unless close is set the
            // loop goes on to wait for another request with the connection open.
            if (!reply.bytes.empty()) {
                if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply.bytes), nothrow); ec) co_return;
            }
            for (const auto& piece : reply.later) {
                asio::steady_timer pause(stream.get_executor(), reply.pause);
                co_await pause.async_wait(nothrow);
                if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece), nothrow); ec) co_return;
            }
            if (reply.close) co_return;
        }
    }
};

std::string answer(http::status status, std::string body, bool chunked,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
    http::response<http::string_body> res{status, 11};
    for (const auto& [name, value] : headers) res.insert(name, value);
    res.body() = std::move(body);
    if (chunked) {
        res.chunked(true);
    } else {
        res.prepare_payload();
    }
    std::ostringstream out;
    out << res;
    return out.str();
}

Reply slow_chunked_reply(const std::string& piece, int count, std::chrono::milliseconds pause) {
    Reply reply("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::ostringstream chunk;
    chunk << std::hex << piece.size() << "\r\n" << piece << "\r\n";
    for (int i = 0; i < count; ++i) reply.later.push_back(chunk.str());
    reply.later.push_back("0\r\n\r\n");
    reply.pause = pause;
    return reply;
}

TestUpstream::TestUpstream(Handler handler, std::shared_ptr<ssl::context> tls) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    state_->tls = std::move(tls);
    // The socket is bound and listening before the thread starts, so port() is valid and clients
    // can connect as soon as the constructor returns.
    tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(ioc_, State::accept_loop(std::move(acceptor), state_), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
}

TestUpstream::~TestUpstream() {
    // The thread is joined before any member is destroyed. ioc_ is declared first and so destroyed
    // last; it then destroys suspended coroutines, whose own shared_ptr keeps State alive for
    // OpenConnection's destructor.
    ioc_.stop();
    thread_.join();
}

std::vector<Seen> TestUpstream::seen() {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

int TestUpstream::connections() {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

int TestUpstream::open_connections() {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

int TestUpstream::peak_open_connections() {
    std::lock_guard lock(state_->mutex);
    return state_->peak_open;
}

Certificates::Certificates() {
    dir.write("openssl.cnf",
              "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
              "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier = hash\n"
              "[local]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
              "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
              "[elsewhere]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
              "subjectAltName = DNS:elsewhere.test\n");
    // -nodes leaves the private keys unencrypted, so server() can load them without a password.
    const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    openssl({"req", "-x509", "-extensions", "ca", "-subj", "/CN=Tessel Test CA", "-keyout", "ca.key", "-out", "ca.pem"},
            key);
    // Each name serves as common name, file name and extension section in openssl.cnf. The serial
    // numbers differ because both certificates come from one issuer.
    for (const char* name : {"local", "elsewhere"}) {
        const std::string n = name;
        openssl({"req", "-new", "-subj", "/CN=" + n, "-keyout", n + ".key", "-out", n + ".csr"}, key);
        openssl({"x509", "-req", "-in", n + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
                 n == "local" ? "2" : "3", "-extfile", "openssl.cnf", "-extensions", n, "-out", n + ".pem"},
                {});
    }
    // Uses the same extensions as local, so its names fit localhost and it is the missing CA
    // signature that sets it apart.
    openssl({"req", "-x509", "-extensions", "local", "-subj", "/CN=localhost", "-keyout", "self.key", "-out",
             "self.pem"},
            key);
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
}

void Certificates::openssl(std::vector<std::string> args, const std::vector<std::string>& key) const {
    args.insert(args.begin(), program_path("openssl"));
    // args[0] is now the program, so args[1] is the openssl subcommand. File names stay relative
    // because the child runs in dir.
    if (args[1] == "req") {
        args.insert(args.end(), {"-config", "openssl.cnf", "-days", "2"});
        args.insert(args.end(), key.begin(), key.end());
    } else {
        args.insert(args.end(), {"-days", "2"});
    }
    const auto result = run_to_exit({.argv = args, .cwd = dir.path(), .env = {}});
    ASSERT_EQ(result.status, 0) << result.err;
}

std::shared_ptr<ssl::context> Certificates::server(const std::string& name) const {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain_file((dir / (name + ".pem")).string());
    ctx->use_private_key_file((dir / (name + ".key")).string(), ssl::context::pem);
    return ctx;
}

const Certificates& certificates() {
    // A function-local static is built on the first call, so tests that use no TLS do not run
    // openssl, and its folder is removed at normal process exit.
    static const Certificates instance;
    return instance;
}

}  // namespace tessel::testing
