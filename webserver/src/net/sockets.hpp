#pragma once

// The server's sockets, made closed on exec from the start (the networking
// library would make them inheritable): a program that a plugin starts must
// not keep the listening socket, and with it the port, after the server has
// gone, nor hold a client's or an upstream's connection open.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

#include "common/result.hpp"

namespace quarlet {

// Opens `socket` (which must be closed) for `protocol`.
tessel::Status open_socket(boost::asio::ip::tcp::acceptor& socket, const boost::asio::ip::tcp& protocol);
tessel::Status open_socket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);

// The next connection waiting on `listener` (open for `protocol`), as a
// socket of `context`; nullopt when none waits. Never waits itself.
tessel::Result<std::optional<boost::asio::ip::tcp::socket>> accept_socket(boost::asio::ip::tcp::acceptor& listener,
                                                                         const boost::asio::ip::tcp& protocol,
                                                                         boost::asio::io_context& context);

}  // namespace quarlet
