#include "net/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "http/http1.hpp"
#include "http/http2.hpp"
#include "net/limits.hpp"

namespace quarlet {
namespace {

enum class Protocol { http1, http2, none };

// Reads until the first bytes tell the protocol; they stay in the input.
// The preface's request line and blank line decide (HTTP/2 itself checks the
// rest and answers a broken preface with its own error); anything else is
// HTTP/1. Nothing within the idle limit, or the stop, ends the connection.
asio::awaitable<Protocol> detect_protocol(ClientConnection& c, const ConnectionRegistry::Ticket& ticket) {
    const std::string_view line = http2_preface.substr(0, http2_preface.find("SM"));
    c.deadline.expires_after(limits::idle);
    for (;;) {
        const std::string_view seen(static_cast<const char*>(c.input.data().data()), c.input.size());
        const std::size_t compared = std::min(seen.size(), line.size());
        if (seen.substr(0, compared) != line.substr(0, compared)) break;
        if (seen.size() >= line.size()) {
            c.deadline.expires_never();
            co_return Protocol::http2;
        }
        if (ticket.stopping()) {
            c.deadline.expires_never();
            co_return Protocol::none;
        }
        // Read into the small array first: a client that connects and waits
        // costs no buffer.
        const auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(c.first), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            c.deadline.expires_never();
            co_return Protocol::none;
        }
        c.input.commit(asio::buffer_copy(c.input.prepare(n < c.first.size() ? n : 4096), asio::buffer(c.first.data(), n)));
    }
    c.deadline.expires_never();
    co_return Protocol::http1;
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Service> service,
                                       ConnectionRegistry::Ticket ticket) {
    auto connection = std::make_shared<ClientConnection>(std::move(socket));
    {
        const auto executor = co_await asio::this_coro::executor;
        std::weak_ptr<ClientConnection> weak = connection;
        const auto end_now = [weak] {
            if (auto c = weak.lock()) {
                error_code ignored;
                c->socket.cancel(ignored);
            }
        };
        ticket.on_stop(executor, end_now, end_now);
    }
    switch (co_await detect_protocol(*connection, ticket)) {
        case Protocol::http2: {
            auto socket = std::move(connection->socket);
            auto already_read = std::move(connection->input);
            connection.reset();
            co_await serve_http2(std::move(socket), std::move(already_read), std::move(service), std::move(ticket));
            break;
        }
        case Protocol::http1:
            co_await serve_http1(std::move(connection), std::move(service), std::move(ticket));
            break;
        case Protocol::none: {
            error_code ignored;
            connection->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            connection->socket.close(ignored);
            break;
        }
    }
}

}  // namespace quarlet
