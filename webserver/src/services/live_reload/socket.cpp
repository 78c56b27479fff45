#include "services/live_reload/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "net/tasks.hpp"
#include "support/log.hpp"

namespace quarlet {
namespace {

namespace websocket = beast::websocket;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// How long the closing handshake at the stop waits for the client's answer
// (also the limit for the opening answer to go out).
constexpr auto close_wait = std::chrono::seconds(1);

Response refuse(http::status status, std::string_view text) {
    return text_response(status, std::string(text), "text/plain; charset=utf-8");
}

struct SocketState {
    SocketState(LiveReloadSocket s, Wakeup w) : socket(std::move(s)), wake(std::move(w)) {}
    LiveReloadSocket socket;
    Wakeup wake;
    bool client_gone = false;
};

// Reads and drops what the client sends until it closes or its stream ends.
asio::awaitable<void> read_until_closed(std::shared_ptr<SocketState> state) {
    beast::flat_buffer buffer;
    for (;;) {
        error_code ec;
        co_await state->socket.async_read(buffer, asio::redirect_error(use_awaitable, ec));
        buffer.consume(buffer.size());
        // After any failure the stream is done: every later read fails too.
        if (ec) break;
    }
    state->client_gone = true;
    state->wake.notify();
}

asio::awaitable<void> take_over(tcp::socket socket, http::request<http::empty_body> request, http::fields headers,
                                LiveReloadReceiver receiver, LiveReload live,
                                [[maybe_unused]] ConnectionRegistry::Ticket ticket) {
    LiveReloadSocket ws(std::move(socket));
    ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::response_type& answer) {
        // The handshake answer carries what the layers set. Beast names
        // itself in a Server field unless one is there, and taking it out
        // afterwards is not possible: the server's own name stands in for it
        // (a configured Server header still wins).
        answer.set(http::field::server, "quarlet");
        for (const auto& field : headers) answer.set(field.name_string(), field.value());
    }));
    // What the client sends is read only to be dropped.
    ws.read_message_max(live_reload_input_limit);
    ws.set_option(websocket::stream_base::timeout{close_wait, websocket::stream_base::none(), false});
    ws.auto_fragment(false);  // one message, one frame
    ws.text(true);
    error_code ec;
    co_await ws.async_accept(request, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    co_await run_live_reload_socket(std::move(ws), std::move(receiver), std::move(live));
}

bool contains_upgrade(std::string_view value) {
    if (!tessel::utf8::is_valid(value)) return false;
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return lower.find("upgrade") != std::string::npos;
}

// The first value of a header; nullopt when there is none.
std::optional<std::string_view> first_value(const http::fields& headers, http::field name) {
    const auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

Response accept_live_reload(const Request& request, const LiveReload& live) {
    // Over HTTP/2 a WebSocket starts with an extended CONNECT.
    if (request.http2) return refuse(http::status::method_not_allowed, "Request method must be `CONNECT`");
    if (request.method != http::verb::get) return refuse(http::status::method_not_allowed, "Request method must be `GET`");
    const auto connection = first_value(request.headers, http::field::connection);
    if (!connection || !contains_upgrade(*connection)) {
        return refuse(http::status::bad_request, "Connection header did not include 'upgrade'");
    }
    const auto upgrade = first_value(request.headers, http::field::upgrade);
    if (!upgrade || !tessel::iequals(*upgrade, "websocket")) {
        return refuse(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
    }
    if (!first_value(request.headers, http::field::sec_websocket_key)) {
        return refuse(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
    }
    const auto version = first_value(request.headers, http::field::sec_websocket_version);
    if (!version || *version != "13") {
        return refuse(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
    }

    // Subscribed before the answer goes out: from here on nothing sent is
    // lost to this client.
    auto receiver = std::make_shared<LiveReloadReceiver>(live.sender.subscribe());
    Response response = empty_response(http::status::switching_protocols);
    response.upgrade = [receiver, live](tcp::socket socket, beast::flat_buffer, http::request<http::empty_body> req,
                                        http::fields headers) {
        // Bytes read past the request are dropped: a client sends nothing
        // before the answer, and what it sends is not used anyway.
        auto executor = socket.get_executor();
        spawn_task(executor,
                   take_over(std::move(socket), std::move(req), std::move(headers), std::move(*receiver), live,
                             live.tasks->add()),
                   "live-reload socket");
    };
    return response;
}

asio::awaitable<void> run_live_reload_socket(LiveReloadSocket socket, LiveReloadReceiver receiver, LiveReload live) {
    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<SocketState>(std::move(socket), Wakeup(executor));
    StopNotice stop(executor, *live.shutdown, state->wake);
    spawn_task(executor, read_until_closed(state), "live-reload socket reader");

    for (;;) {
        if (state->client_gone) break;
        // The stop is a latch: one that came during a send is seen here.
        if (live.shutdown->triggered()) {
            const websocket::close_reason without_payload;
            error_code ignored;
            co_await state->socket.async_close(without_payload, asio::redirect_error(use_awaitable, ignored));
            break;
        }
        const auto next = receiver.try_receive();
        if (next.message) {
            error_code ec;
            co_await state->socket.async_write(asio::buffer(*next.message), asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            continue;
        }
        // Fell behind: go on at once with the oldest message still kept.
        if (next.missed > 0) {
            log::event(log::Level::debug, live_reload_target, "a client fell behind: {} messages dropped",
                       next.missed);
            continue;
        }
        // Something came in the meantime: take it.
        if (!next.closed && !receiver.notify_on_send(state->wake)) continue;
        co_await state->wake.wait();
    }
    stop.cancel();
    // Ends the reader, should it still wait.
    error_code ignored;
    beast::get_lowest_layer(state->socket).close(ignored);
}

}  // namespace quarlet
