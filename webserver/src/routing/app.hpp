#pragma once

// Assembles the router from the configuration: the configured routes, the
// upstream behind "/out/", the root-folder fallback, and the layers around
// them (compression, request log, response headers, ".aspx" rewrite).

#include <memory>

#include "common/result.hpp"
#include "http/message.hpp"
#include "net/shutdown_signal.hpp"
#include "config/startup.hpp"

namespace quarlet {

class Runtime;
struct LiveReload;

struct AppEnvironment {
    ShutdownSignal* shutdown = nullptr;
    // Runs the folder-watch tasks.
    Runtime* runtime = nullptr;
    // Without it there is no "/ws" and no folder is watched.
    const LiveReload* live_reload = nullptr;
};

// The service that answers every request of every connection.
tessel::Result<std::shared_ptr<const Service>> assemble_app(const StartupConfig& config, const AppEnvironment& env);

}  // namespace quarlet
