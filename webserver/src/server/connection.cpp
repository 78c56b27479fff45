#include "server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "net/client_connection.hpp"
#include "protocols/http1.hpp"
#include "protocols/http2.hpp"
#include "net/limits.hpp"

namespace quarlet {
namespace {

using tcp = asio::ip::tcp;

enum class Protocol { http1, http2, none };

// Reads until the first bytes tell the protocol; they stay in the input.
// The preface's request line and blank line decide (HTTP/2 itself checks the
// rest and answers a broken preface with its own error); anything else is
// HTTP/1. Nothing within the idle limit, or the stop, ends the connection.
// The limit was set when the wait for the first bytes began.
asio::awaitable<Protocol> detect_protocol(ClientConnection& c) {
    const std::string_view line = http2_preface.substr(0, http2_preface.find("SM"));
    for (;;) {
        const std::string_view seen(static_cast<const char*>(c.input.data().data()), c.input.size());
        const std::size_t compared = std::min(seen.size(), line.size());
        if (seen.substr(0, compared) != line.substr(0, compared)) break;
        if (seen.size() >= line.size()) {
            c.deadline.expires_never();
            co_return Protocol::http2;
        }
        if (c.ticket.stopping()) {
            c.deadline.expires_never();
            co_return Protocol::none;
        }
        const auto [ec, n] = co_await c.socket.async_read_some(c.input.prepare(line.size()),
                                                               asio::as_tuple(asio::use_awaitable));
        if (ec) {
            c.deadline.expires_never();
            co_return Protocol::none;
        }
        c.input.commit(n);
    }
    co_return Protocol::http1;
}

// The first bytes have come: tell the protocol, then serve.
asio::awaitable<void> serve_arrived(std::shared_ptr<ClientConnection> connection) {
    auto& c = *connection;
    switch (co_await detect_protocol(c)) {
        case Protocol::http2: {
            error_code ignored;
            c.socket.non_blocking(false, ignored);
            auto socket = std::move(c.socket);
            auto already_read = std::move(c.input);
            auto service = std::move(c.service);
            auto ticket = std::move(c.ticket);
            connection.reset();
            co_await serve_http2(std::move(socket), std::move(already_read), std::move(service), std::move(ticket));
            co_return;
        }
        case Protocol::none:
            close_now(c);
            co_return;
        case Protocol::http1:
            co_await serve_http1(std::move(connection));
            co_return;
    }
}

}  // namespace

void serve_connection(tcp::socket socket, std::shared_ptr<const Service> service, ConnectionRegistry::Ticket ticket) {
    // Writes are tried at once and finished asynchronously when the socket
    // is full, so they must not block.
    error_code ec;
    socket.non_blocking(true, ec);
    auto connection = std::make_shared<ClientConnection>(std::move(socket), std::move(service), std::move(ticket));
    std::weak_ptr<ClientConnection> weak = connection;
    connection->ticket.on_stop(
        connection->socket.get_executor(), connection->socket.native_handle(),
        [weak] {
            // Idle connections close at once; busy ones after their exchange.
            if (auto c = weak.lock(); c && c->idle) {
                error_code ignored;
                c->socket.cancel(ignored);
            }
        },
        [weak] {
            if (auto c = weak.lock()) {
                error_code ignored;
                c->socket.close(ignored);
            }
        });
    // The first request's head must come within the idle limit; the bytes
    // are waited for without a task, as HTTP/1 waits for its next request.
    connection->deadline.expires_after(limits::idle);
    wait_for_bytes(std::move(connection), serve_arrived);
}

}  // namespace quarlet
