#pragma once

// The reverse proxy service: forwards a request to the route's upstream and
// passes its answer back as it streams in.

#include <functional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "services/upstream.hpp"
#include "services/upstream_client.hpp"

namespace quarlet {

// Hop-by-hop fields (RFC 9110, section 7.6.1): Connection, the fields it
// names, Keep-Alive, Proxy-Connection, TE, Trailer, Transfer-Encoding and
// Upgrade. `also` names more fields to drop (lower case).
http::fields end_to_end_fields(const http::fields& in, std::initializer_list<std::string_view> also = {});

// The upstream target is `rewrite_path(request.path())`, then "?" and the
// query unchanged when the request had one. A failure to reach the upstream,
// or of the exchange before the answer's head, answers 500 with an empty
// body and logs an error (target "webserver::proxy") with the failure's text.
Service make_proxy_service(Upstream upstream, std::function<std::string(std::string_view path)> rewrite_path,
                           ClientOptions options = {});

}  // namespace quarlet
