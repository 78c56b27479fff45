#include "net/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>

#include "http/http1.hpp"
#include "http/http2.hpp"
#include "net/limits.hpp"

namespace quarlet {
namespace {

enum class Protocol { http1, http2, none };

// Reads until the first bytes tell the protocol; they stay in the buffer.
// The preface's request line and blank line decide (HTTP/2 itself checks the
// rest and answers a broken preface with its own error); anything else is
// HTTP/1. Nothing within the idle limit, or the stop, ends the connection.
asio::awaitable<Protocol> detect_protocol(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          const ConnectionRegistry::Ticket& ticket) {
    const std::string_view line = http2_preface.substr(0, http2_preface.find("SM"));
    stream.expires_after(limits::idle);
    for (;;) {
        const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
        const std::size_t compared = std::min(seen.size(), line.size());
        if (seen.substr(0, compared) != line.substr(0, compared)) break;
        if (seen.size() >= line.size()) {
            stream.expires_never();
            co_return Protocol::http2;
        }
        if (ticket.stopping()) {
            stream.expires_never();
            co_return Protocol::none;
        }
        const auto [ec, n] = co_await stream.async_read_some(buffer.prepare(8192), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            stream.expires_never();
            co_return Protocol::none;
        }
        buffer.commit(n);
    }
    stream.expires_never();
    co_return Protocol::http1;
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Service> service,
                                       ConnectionRegistry::Ticket ticket) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    beast::flat_buffer buffer;
    {
        const auto executor = co_await asio::this_coro::executor;
        std::weak_ptr<beast::tcp_stream> weak = stream;
        const auto end_now = [weak] {
            if (auto s = weak.lock()) s->cancel();
        };
        ticket.on_stop(executor, end_now, end_now);
    }
    switch (co_await detect_protocol(*stream, buffer, ticket)) {
        case Protocol::http2:
            co_await serve_http2(stream->release_socket(), std::move(buffer), std::move(service), std::move(ticket));
            break;
        case Protocol::http1:
            co_await serve_http1(std::move(stream), std::move(buffer), std::move(service), std::move(ticket));
            break;
        case Protocol::none: {
            error_code ignored;
            stream->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            stream->socket().close(ignored);
            break;
        }
    }
}

}  // namespace quarlet
