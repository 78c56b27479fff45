// A plugin that misbehaves in the ways a server must survive. Written in C++
// to show that the interface header serves C++ plugins as well.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <thread>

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

// Takes its time: {"ms": N} sleeps N milliseconds before it answers.
QUARLET_PLUGIN_EXPORT void slow(const char* request, size_t length, const quarlet_plugin_reply* reply) {
    const std::string_view text(request, length);
    long ms = 0;
    if (const auto at = text.find("\"ms\":"); at != std::string_view::npos) {
        for (std::size_t i = at + 5; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ms = ms * 10 + (text[i] - '0');
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    reply->value(reply, "\"slept\"", 7);
}

// Leaves a process behind: a fork that holds what the server holds (its
// listening socket, its output) and waits for ever; answers the fork's id.
QUARLET_PLUGIN_EXPORT void fork_and_stay(const char*, size_t, const quarlet_plugin_reply* reply) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) ::pause();
    }
    if (pid < 0) {
        reply->error(reply, "fork failed", 11);
        return;
    }
    // snprintf, not std::to_string: that one's digit table is a unique
    // symbol, which would keep the library loaded after the call.
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%d", static_cast<int>(pid));
    reply->value(reply, text, static_cast<size_t>(length));
}

// Exported data is no method.
QUARLET_PLUGIN_EXPORT int counter = 0;

}  // extern "C"
