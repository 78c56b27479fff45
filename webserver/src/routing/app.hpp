#pragma once

// Assembles the router from the configuration: the configured routes, the
// upstream behind "/out/", the root-folder fallback, and the layers around
// them (compression, request log, response headers, ".aspx" rewrite).

#include <memory>

#include "common/result.hpp"
#include "http/message.hpp"
#include "config/startup.hpp"

namespace quarlet {

class PluginPool;
class Runtime;
struct LiveReload;

struct AppEnvironment {
    // Runs the folder-watch tasks.
    Runtime* runtime = nullptr;
    // Without it there is no "/ws" and no folder is watched.
    const LiveReload* live_reload = nullptr;
    // Where plugin calls run.
    std::shared_ptr<PluginPool> plugin_pool;
};

// The service that answers every request of every connection.
tessel::Result<std::shared_ptr<const Service>> assemble_app(const StartupConfig& config, const AppEnvironment& env);

}  // namespace quarlet
