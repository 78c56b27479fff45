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

// The upstream target is `rewrite_path(request.path())`, then "?" and the
// query unchanged when the request had one. A failure to reach the upstream,
// or of the exchange before the answer's head, answers 500 with an empty
// body and logs an error (target "webserver::proxy") with the failure's
// text; an answer whose body breaks off logs its error too. A request whose
// work was cancelled (its client went away) logs nothing.
Service make_proxy_service(Upstream upstream, std::function<std::string(std::string_view path)> rewrite_path,
                           ClientOptions options = {});

}  // namespace quarlet
