#pragma once

// The layers around the router's services: the ".aspx" rewrite before
// routing, the route-prefix strip of proxied routes, the request log line,
// the watch for a client that leaves a waiting service, and the configured
// response headers.

#include <string_view>

#include "common/result.hpp"
#include "config/web_config.hpp"
#include "http/message.hpp"

namespace quarlet {

// True when the five bytes ".aspx" occur anywhere in `text` (case counts,
// nothing is percent-decoded).
bool contains_aspx(std::string_view text);

// Moves a request whose path-and-query names an ".aspx" page under "/out",
// in origin form; every other request is left as it is.
void rewrite_aspx_request(Request& request);

// The path a proxied route sends upstream: `path` without the route's
// literal prefix. `route` is the route's configured path, or the empty text
// (which changes nothing).
std::string_view strip_route_prefix(std::string_view route, std::string_view path);

// Logs "{method} {target}" at INFO; called before the service runs, so that
// a request whose handling fails or never ends is logged too.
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
