#pragma once

// Request middleware: the request log line and the configured response
// headers.

#include "common/result.hpp"
#include "http/message.hpp"
#include "config/web_config.hpp"

namespace quarlet {

// Logs "{method} {target}" at INFO before the inner service runs, so that a
// request whose handling fails or never ends is logged too.
asio::awaitable<Response> log_request(Request& request, const Service& inner);
// The line alone, for a caller that runs the inner service itself.
void log_request_line(const Request& request);

// For a service that may wait long (an upstream, a plugin): when the
// client goes away before the answer, the service's work is cancelled and
// the connection is told that the answer is not to be sent. Services that
// answer at once go without this watch, which costs a wait on the socket.
Service until_client_leaves(Service inner);

// Replaces every value of each configured header by the configured one, in
// file order (names compare without regard to case).
void add_response_headers(const Server& server, Response& response);

// Refuses a configured header that HTTP does not allow: a name that is not a
// token, a value with control bytes other than tab.
tessel::Status validate_response_headers(const Server& server);

}  // namespace quarlet
