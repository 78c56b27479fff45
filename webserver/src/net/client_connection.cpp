#include "net/client_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/arrival_order.hpp"
#include "net/limits.hpp"
#include "net/tasks.hpp"

namespace quarlet {
namespace {

using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<void> close_gracefully(ClientConnection& c) {
    error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    c.deadline.expires_after(limits::linger);
    std::array<char, 4096> dropped;
    for (;;) {
        const auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(dropped), nothrow);
        if (ec) break;
    }
    c.deadline.expires_never();
    c.socket.close(ignored);
}

void close_now(ClientConnection& c) {
    error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    c.socket.close(ignored);
}

void wait_for_bytes(std::shared_ptr<ClientConnection> connection, ConnectionTask then) {
    auto& c = *connection;
    c.socket.async_read_some(asio::buffer(c.first), [connection = std::move(connection), then](error_code ec,
                                                                                               std::size_t n) mutable {
        auto& c = *connection;
        if (ec) {
            c.deadline.expires_never();
            close_now(c);
            return;
        }
        c.arrival = arrival_order::mark();
        // Most requests have come whole by now; a larger one grows the buffer
        // as it arrives.
        c.input.commit(asio::buffer_copy(c.input.prepare(n < c.first.size() ? n : 4096),
                                         asio::buffer(c.first.data(), n)));
        // Served after the worker's other ready reads: the requests that
        // came together are marked before the first of them is served, so
        // that one look at the change watches serves them all.
        const auto executor = c.socket.get_executor();
        asio::post(executor, [executor, connection = std::move(connection), then]() mutable {
            spawn_task(executor, then(std::move(connection)), "connection");
        });
    });
}

}  // namespace quarlet
