#pragma once

// A small blocking HTTP/1.1 client for tests, with time limits, and helpers
// to find a free port and to talk raw bytes to a server.

#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessel::testing {

namespace http = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Response = http::response<http::string_body>;

// A TCP port that was free on the loopback address a moment ago.
std::uint16_t free_port();

// Sends one request to localhost:port on a new connection and reads the
// answer whole. Throws on connection or protocol errors and on timeout.
Response http_request(std::uint16_t port, http::verb method, const std::string& target, const Headers& headers = {},
                      const std::string& body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(20));

inline Response http_get(std::uint16_t port, const std::string& target, const Headers& headers = {}) {
    return http_request(port, http::verb::get, target, headers);
}

// Writes `bytes` and returns everything read until the server closes the
// connection or the time is up.
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// True when a TCP connection to localhost:port is refused.
bool port_is_closed(std::uint16_t port);

// A port taken on every address "localhost" has here, as a server listening
// on it would take it, until the object goes: a server configured for it
// cannot listen.
class TakenPort {
public:
    TakenPort();
    ~TakenPort();
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    struct Listeners;
    std::unique_ptr<Listeners> listeners_;
    std::uint16_t port_ = 0;
};

}  // namespace tessel::testing
