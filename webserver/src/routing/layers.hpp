#pragma once

#include <string_view>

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

}  // namespace quarlet
