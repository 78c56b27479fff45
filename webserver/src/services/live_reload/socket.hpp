#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/message.hpp"
#include "services/live_reload/live_reload.hpp"

namespace quarlet {

// The largest message a live-reload client may send (what it sends is read
// and dropped); a larger one closes its connection.
inline constexpr std::size_t live_reload_input_limit = 64 * 1024;

// GET "/ws": checks the upgrade request, subscribes a receiver and answers
// 101 with the take-over of the connection, or refuses.
Response accept_live_reload(const Request& request, const LiveReload& live);

using LiveReloadSocket = beast::websocket::stream<asio::ip::tcp::socket>;

// Forwards every broadcast to the client as a text frame until the client
// goes, a send fails or the stop comes (then a close frame without payload).
// Messages the client fell too far behind to get are counted in a debug
// line.
asio::awaitable<void> run_live_reload_socket(LiveReloadSocket socket, LiveReloadReceiver receiver, LiveReload live);

}  // namespace quarlet
