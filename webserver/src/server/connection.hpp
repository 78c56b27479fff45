#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "http/message.hpp"
#include "net/connection_registry.hpp"

namespace quarlet {

// Serves one accepted connection, on the socket's own worker: its first
// bytes tell the protocol (the HTTP/2 connection preface of a client with
// prior knowledge, or else HTTP/1), and that protocol serves it to its end
// with `service`. Returns at once; the connection lives on by itself.
void serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Service> service,
                      ConnectionRegistry::Ticket ticket);

}  // namespace quarlet
