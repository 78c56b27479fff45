#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>

#include "http/message.hpp"
#include "net/connection_registry.hpp"

namespace quarlet {

// Serves HTTP/1.x requests on one connection until the peer closes it, a
// failure or a time limit ends it, or the stop comes (the exchange in
// progress finishes first). `already_read` holds bytes read before the
// protocol was known.
asio::awaitable<void> serve_http1(std::shared_ptr<beast::tcp_stream> stream, beast::flat_buffer already_read,
                                  std::shared_ptr<const Service> service, ConnectionRegistry::Ticket ticket);

// Ends a connection so that the peer sees everything written before: the
// sending side is shut, what still arrives is read and dropped for a short
// while (closing with unread input would reset the connection and could
// destroy the answer in flight), then the socket is closed.
asio::awaitable<void> close_gracefully(beast::tcp_stream& stream);

}  // namespace quarlet
