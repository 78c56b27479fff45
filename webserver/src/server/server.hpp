#pragma once

// The listening server: binds "localhost" at the configured port, accepts
// connections and hands them to the workers, and stops in order.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

#include "common/result.hpp"
#include "http/message.hpp"
#include "net/connection_registry.hpp"
#include "net/runtime.hpp"
#include "net/shutdown_signal.hpp"

namespace quarlet {

// Resolves "localhost" with the system's resolver, in its order, and binds
// the first address that accepts the bind.
tessel::Result<asio::ip::tcp::acceptor> bind_localhost(asio::io_context& context, std::int32_t port);

class HttpServer {
public:
    HttpServer(Runtime& runtime, asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Service> service,
               ShutdownSignal& shutdown);

    // Serves until the shutdown signal, then stops accepting and lets every
    // open connection finish its exchange; connections still open when the
    // stop's time is up are closed. Returns when the last one has gone.
    tessel::Status run();

private:
    Runtime& runtime_;
    asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<const Service> service_;
    ShutdownSignal& shutdown_;
    std::shared_ptr<ConnectionRegistry> registry_ = ConnectionRegistry::create();
};

}  // namespace quarlet
