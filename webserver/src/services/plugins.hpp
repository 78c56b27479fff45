#pragma once

// "/plugins/{*path}": the last path segment names a library and one of its
// methods as "library.method"; the library is loaded from the plugin folder
// for one call, handed one JSON value and released before the answer goes
// out. The calling convention is in include/tessel/quarlet_plugin.h.

#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>

#include "http/message.hpp"
#include "services/plugin_pool.hpp"

namespace quarlet {

// The load, the call and the release run on `pool`; the request waits for
// them there.

// GET (and HEAD): the plugin gets the query's pairs as a JSON object.
Service make_plugin_query_service(std::shared_ptr<PluginPool> pool);

// POST: the plugin gets the JSON value of the body (at most 8192 bytes).
Service make_plugin_body_service(std::shared_ptr<PluginPool> pool);

// What a GET call hands the plugin: the query's "key=value" pairs as an
// object. A decimal integer within 64 bits (a sign allowed) and exactly
// "true" and "false" become JSON values, everything else a string; nothing
// is percent-decoded, the later of two equal keys wins and a pair without
// "=" is skipped.
nlohmann::json plugin_query_object(std::string_view query);

}  // namespace quarlet
