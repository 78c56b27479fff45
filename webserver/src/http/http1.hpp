#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <memory>

#include "http/message.hpp"
#include "net/connection_registry.hpp"
#include "net/deadlines.hpp"

namespace quarlet {

// A client's connection, shared by the tasks that serve it and by the
// orderly stop. Its time limit is watched by the worker's Deadlines.
struct ClientConnection {
    explicit ClientConnection(asio::ip::tcp::socket s) : socket(std::move(s)), deadline(socket) {}

    asio::ip::tcp::socket socket;
    Deadlines::Entry deadline;
    // No exchange in progress: the stop ends the connection at once.
    bool idle = true;
    // Bytes read and not used yet (the start of the next request). Its
    // storage is let go whenever it is empty, so a waiting connection holds
    // no buffer but `first`.
    beast::flat_buffer input;
    // What a waiting connection reads into: the start of its next request.
    std::array<char, 128> first{};
};

// Serves HTTP/1.x requests on one connection until the peer closes it, a
// failure or a time limit ends it, or the stop comes (the exchange in
// progress finishes first). `connection->input` holds bytes read before the
// protocol was known.
asio::awaitable<void> serve_http1(std::shared_ptr<ClientConnection> connection, std::shared_ptr<const Service> service,
                                  ConnectionRegistry::Ticket ticket);

// Ends a connection so that the peer sees everything written before: the
// sending side is shut, what still arrives is read and dropped for a short
// while (closing with unread input would reset the connection and could
// destroy the answer in flight), then the socket is closed.
asio::awaitable<void> close_gracefully(ClientConnection& connection);

}  // namespace quarlet
