#pragma once

#include <memory>

#include "net/client_connection.hpp"

namespace quarlet {

// Serves the HTTP/1.x requests whose bytes have come (the start of the
// next one is in `connection->input`) as long as the next request is there
// already, then waits for the next one without a task (wait_for_request).
// Ends the connection after a failure, a time limit, a client that went or
// the stop, and hands it over to a WebSocket route that takes it.
asio::awaitable<void> serve_http1(std::shared_ptr<ClientConnection> connection);

// Waits for a connection's next request without a task and without a
// buffer (see wait_for_bytes), then serves it with serve_http1.
void wait_for_request(std::shared_ptr<ClientConnection> connection);

}  // namespace quarlet
