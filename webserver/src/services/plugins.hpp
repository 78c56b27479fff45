#pragma once

// "/plugins/{*path}": the last path segment names a library and one of its
// methods as "library.method"; the library is loaded from the plugin folder
// for one call, handed one JSON value and released before the answer goes
// out. The calling convention is in include/tessel/quarlet_plugin.h.

#include "http/message.hpp"

namespace quarlet {

// GET (and HEAD): the plugin gets the query's pairs as a JSON object.
asio::awaitable<Response> call_plugin_query(Request& request);

// POST: the plugin gets the JSON value of the body (at most 8192 bytes).
asio::awaitable<Response> call_plugin_body(Request& request);

}  // namespace quarlet
