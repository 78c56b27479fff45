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
// orderly stop. Its time limit is watched by the worker's Deadlines. A
// connection that waits for its next request holds only this, its socket's
// pending read and the registry's entry: no task, no buffer but `first`.
struct ClientConnection {
    ClientConnection(asio::ip::tcp::socket s, std::shared_ptr<const Service> service, ConnectionRegistry::Ticket ticket)
        : socket(std::move(s)), deadline(socket), service(std::move(service)), ticket(std::move(ticket)) {}

    asio::ip::tcp::socket socket;
    Deadlines::Entry deadline;
    std::shared_ptr<const Service> service;
    ConnectionRegistry::Ticket ticket;
    // No exchange in progress: the stop ends the connection at once.
    bool idle = true;
    // Known to speak HTTP/1 (its first bytes were not the HTTP/2 preface).
    bool http1 = false;
    // Bytes read and not used yet (the start of the next request). Its
    // storage is let go whenever it is empty.
    beast::flat_buffer input;
    // What a waiting connection reads into: the start of its next request.
    std::array<char, 64> first{};
};

// Serves the HTTP/1.x requests whose bytes have come (the start of the
// next one is in `connection.input`): as long as the next request is there
// already. True when the connection is to wait for its next request; false
// when it has ended (closed, or handed over to a WebSocket route), after a
// failure, a time limit, a client that went or the stop.
asio::awaitable<bool> serve_http1(ClientConnection& connection);

// Ends a connection so that the peer sees everything written before: the
// sending side is shut, what still arrives is read and dropped for a short
// while (closing with unread input would reset the connection and could
// destroy the answer in flight), then the socket is closed.
asio::awaitable<void> close_gracefully(ClientConnection& connection);

}  // namespace quarlet
