/*
 * Gives tests blocking calls over Boost.Asio: a whole HTTP exchange, a raw byte exchange, and
 * probes and holds on local ports. Each exchange or probe makes its own io_context, so nothing but
 * the port number passes between them. The HTTP exchange starts an asynchronous write whose
 * handler starts the read, then runs the context on the calling thread until both end or the time
 * is up. TakenPort draws its candidates from free_port and keeps listening sockets open for its
 * lifetime.
 */
#include "test_support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>

#include <stdexcept>

namespace tessel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// run_for returns early once no work is left, and the context then counts as stopped. If it is not
// stopped, a handler was still pending when the time ran out, which is how a timeout is told from
// a finished exchange.
void run_or_throw(asio::io_context& context, std::chrono::milliseconds timeout, const char* what) {
    context.run_for(timeout);
    if (!context.stopped()) {
        context.stop();
        throw std::runtime_error(std::string("timed out: ") + what);
    }
}

}  // namespace

std::uint16_t free_port() {
    asio::io_context context;
    // Port 0 asks the system to pick an unused one. The acceptor closes on return, so the number
    // is not reserved and another process may take it.
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

Response http_request(std::uint16_t port, http::verb method, const std::string& target, const Headers& headers,
                      const std::string& body, std::chrono::milliseconds timeout) {
    asio::io_context context;
    beast::tcp_stream stream(context);
    tcp::resolver resolver(context);
    const auto endpoints = resolver.resolve("localhost", std::to_string(port));
    stream.connect(endpoints);

    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "localhost:" + std::to_string(port));
    for (const auto& [name, value] : headers) request.insert(name, value);
    // POST and PUT carry a Content-Length even when the body is empty; other methods with no body
    // go out without one unless the caller's headers add it.
    if (!body.empty() || method == http::verb::post || method == http::verb::put) {
        request.body() = body;
        request.prepare_payload();
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // An answer to HEAD may state a Content-Length with no body behind it; without skip the read
    // would wait for bytes that do not come.
    if (method == http::verb::head) parser.skip(true);
    beast::error_code failure;
    http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
        if (ec) {
            failure = ec;
            return;
        }
        http::async_read(stream, buffer, parser, [&](beast::error_code read_ec, std::size_t) { failure = read_ec; });
    });
    run_or_throw(context, timeout, target.c_str());
    if (failure) throw std::runtime_error("request " + target + " failed: " + failure.message());
    return parser.release();
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
    asio::io_context context;
    tcp::socket socket(context);
    tcp::resolver resolver(context);
    asio::connect(socket, resolver.resolve("localhost", std::to_string(port)));
    asio::write(socket, asio::buffer(bytes));
    std::string received;
    std::array<char, 8192> chunk{};
    std::function<void(beast::error_code, std::size_t)> on_read = [&](beast::error_code ec, std::size_t n) {
        received.append(chunk.data(), n);
        // The handler starts the next read itself until an error, such as the server closing, ends
        // the chain and lets run_for return before the time is up.
        if (!ec) socket.async_read_some(asio::buffer(chunk), on_read);
    };
    socket.async_read_some(asio::buffer(chunk), on_read);
    context.run_for(timeout);
    return received;
}

struct TakenPort::Listeners {
    asio::io_context context;
    std::vector<tcp::acceptor> acceptors;
};

TakenPort::TakenPort() : listeners_(std::make_unique<Listeners>()) {
    // A port free on one address may be taken on another: another is tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        port_ = free_port();
        listeners_->acceptors.clear();
        beast::error_code ec;
        const auto entries = tcp::resolver(listeners_->context).resolve("localhost", std::to_string(port_), ec);
        if (ec) throw std::runtime_error("localhost does not resolve: " + ec.message());
        for (const auto& entry : entries) {
            tcp::acceptor acceptor(listeners_->context);
            acceptor.open(entry.endpoint().protocol(), ec);
            if (!ec) acceptor.bind(entry.endpoint(), ec);
            if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
            if (ec) break;
            listeners_->acceptors.push_back(std::move(acceptor));
        }
        // ec still holds the outcome of the last step: a break leaves it set and leads to the next
        // attempt with a new port.
        if (!ec) return;
    }
    throw std::runtime_error("no port could be taken on every address of localhost");
}

// Defined here, where Listeners is complete, because unique_ptr needs the full type to delete it.
TakenPort::~TakenPort() = default;

bool port_is_closed(std::uint16_t port) {
    asio::io_context context;
    tcp::socket socket(context);
    tcp::resolver resolver(context);
    beast::error_code ec;
    asio::connect(socket, resolver.resolve("localhost", std::to_string(port)), ec);
    // Other failures, such as a timeout, do not count as closed.
    return ec == asio::error::connection_refused;
}

}  // namespace tessel::testing
