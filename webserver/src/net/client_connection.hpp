#pragma once

// A client's connection as the protocols share it: the socket with its time
// limit and its place in the registry, the bytes read ahead, and the ways a
// connection waits for its next bytes and ends.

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
    // Bytes read and not used yet (the start of the next request). Its
    // storage is let go whenever it is empty.
    beast::flat_buffer input;
    // What a waiting connection reads into: the start of its next request.
    std::array<char, 64> first{};
    // The arrival mark of the latest read (net/arrival_order).
    std::uint64_t arrival = 0;
};

// Waits for a connection's next bytes without a task and without a buffer:
// one read into its small `first` array, under the time limit the caller
// set. What comes is moved to `input` and starts the task `then` makes; a
// failure or the time limit closes the connection.
using ConnectionTask = asio::awaitable<void> (*)(std::shared_ptr<ClientConnection>);
void wait_for_bytes(std::shared_ptr<ClientConnection> connection, ConnectionTask then);

// Ends a connection at once: the sending side is shut, the socket closed.
void close_now(ClientConnection& connection);

// Ends a connection so that the peer sees everything written before: the
// sending side is shut, what still arrives is read and dropped for a short
// while (closing with unread input would reset the connection and could
// destroy the answer in flight), then the socket is closed.
asio::awaitable<void> close_gracefully(ClientConnection& connection);

}  // namespace quarlet
