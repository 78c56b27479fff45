// A plugin that misbehaves in the ways a server must survive. Written in C++
// to show that the interface header serves C++ plugins as well.

#include <stdexcept>

#include "tessel/quarlet_plugin.h"

extern "C" {

QUARLET_PLUGIN_EXPORT void not_json(const char*, size_t, const quarlet_plugin_reply* reply) {
    reply->value(reply, "{oops", 5);
}

QUARLET_PLUGIN_EXPORT void silent(const char*, size_t, const quarlet_plugin_reply*) {}

QUARLET_PLUGIN_EXPORT void changed_mind(const char*, size_t, const quarlet_plugin_reply* reply) {
    reply->value(reply, "1", 1);
    reply->error(reply, "second thoughts", 15);
}

QUARLET_PLUGIN_EXPORT void bad_bytes(const char*, size_t, const quarlet_plugin_reply* reply) {
    reply->error(reply, "a\xff" "b", 3);
}

QUARLET_PLUGIN_EXPORT void throws(const char*, size_t, const quarlet_plugin_reply*) {
    throw std::runtime_error("boom");
}

// Exported data is no method.
QUARLET_PLUGIN_EXPORT int counter = 0;

}  // extern "C"
