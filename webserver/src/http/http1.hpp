#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>

#include "net/connection_registry.hpp"
#include "http/message.hpp"

namespace quarlet {

// Serves HTTP/1.x requests on one connection until the peer closes it, an
// error ends it, or the stop comes (the exchange in progress finishes first).
// `already_read` holds bytes read before the protocol was known.
asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, beast::flat_buffer already_read,
                                  std::shared_ptr<const Service> service, ConnectionRegistry::Ticket ticket);

}  // namespace quarlet
