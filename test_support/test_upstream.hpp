#pragma once

// A small HTTP/1.1 upstream server of the tests' own (plain or TLS, on a
// thread of its own) that records what it was sent and answers through a
// handler, and a throwaway certificate authority for the TLS cases.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace tessel::testing {

struct Seen {
    std::string method;
    std::string target;
    boost::beast::http::fields headers;
    std::string body;
    int connection = 0;  // in accept order
    int index = 0;       // on its connection
    std::string sni;     // server name the TLS client sent
};

struct Reply {
    Reply(std::string written = {}, bool close_after = false) : bytes(std::move(written)), close(close_after) {}

    std::string bytes;   // written as they are (nothing: the request is held unanswered)
    bool close = false;  // close the connection after writing `bytes`
    // Written after `bytes`, one at a time with `pause` before each: a slow
    // answer.
    std::vector<std::string> later;
    std::chrono::milliseconds pause{0};
};

using Handler = std::function<Reply(const Seen&)>;

// A 200 text/plain answer sent chunked: `count` chunks of `piece`, each
// after `pause`.
Reply slow_chunked_reply(const std::string& piece, int count, std::chrono::milliseconds pause);

// A whole HTTP/1.1 answer with the body and its length (or chunked).
std::string answer(boost::beast::http::status status, std::string body = {}, bool chunked = false,
                   const std::vector<std::pair<std::string, std::string>>& headers = {});

class TestUpstream {
public:
    explicit TestUpstream(Handler handler, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
    ~TestUpstream();
    TestUpstream(const TestUpstream&) = delete;
    TestUpstream& operator=(const TestUpstream&) = delete;

    std::uint16_t port() const { return port_; }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<Seen> seen();
    // Connections accepted so far; open now; the most open at one time.
    int connections();
    int open_connections();
    int peak_open_connections();

    struct State;

private:
    boost::asio::io_context ioc_;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A throwaway CA, trusted through SSL_CERT_FILE once made, and server
// certificates signed by it: "local" (localhost and 127.0.0.1), "elsewhere"
// (elsewhere.test), and a self-signed "self".
struct Certificates {
    TempDir dir;
    Certificates();
    std::shared_ptr<boost::asio::ssl::context> server(const std::string& name) const;

private:
    void openssl(std::vector<std::string> args, const std::vector<std::string>& key) const;
};

// Made once per test process.
const Certificates& certificates();

}  // namespace tessel::testing
