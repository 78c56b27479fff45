#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>
#include <string_view>

#include "http/message.hpp"
#include "net/connection_registry.hpp"

namespace quarlet {

// The connection preface an HTTP/2 client with prior knowledge opens with.
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one cleartext HTTP/2 connection: every stream is a request for the
// same service an HTTP/1.1 connection uses. `already_read` holds the bytes
// read while the protocol was told apart (the preface, maybe more).
asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, beast::flat_buffer already_read,
                                  std::shared_ptr<const Service> service, ConnectionRegistry::Ticket ticket);

}  // namespace quarlet
