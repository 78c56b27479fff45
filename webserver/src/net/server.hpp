#pragma once

// The listening server: binds "localhost" at the configured port, accepts
// connections and hands them to the workers, and stops in order.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

#include "common/result.hpp"
#include "net/connection_registry.hpp"
#include "http/message.hpp"
#include "net/runtime.hpp"
#include "net/shutdown_signal.hpp"

namespace quarlet {

// Resolves "localhost" and binds the first address that accepts the bind.
tessel::Result<asio::ip::tcp::acceptor> bind_localhost(asio::io_context& context, std::int32_t port);

class HttpServer {
public:
    HttpServer(Runtime& runtime, asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Service> service,
               ShutdownSignal& shutdown);

    // Serves until the shutdown signal, then stops accepting, lets every
    // open connection finish its exchange, and returns when the last one has
    // closed.
    tessel::Status run();

private:
    Runtime& runtime_;
    asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<const Service> service_;
    ShutdownSignal& shutdown_;
    ConnectionRegistry registry_;
};

}  // namespace quarlet
