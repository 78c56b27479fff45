#include <chrono>
#include <cstdio>
#include <exception>

#include <algorithm>

#include "common/utf8.hpp"
#include "config/args.hpp"
#include "config/error_report.hpp"
#include "config/startup.hpp"
#include "net/runtime.hpp"
#include "server/server.hpp"
#include "net/shutdown_signal.hpp"
#include "platform/process.hpp"
#include "platform/stop_signals.hpp"
#include "routing/app.hpp"
#include "services/live_reload/live_reload.hpp"
#include "services/plugin_pool.hpp"
#include "support/log.hpp"

namespace {

using namespace quarlet;

tessel::Status main_body(const Args& args, Runtime& runtime, ShutdownSignal& shutdown) {
    auto startup = load_startup_config(args);
    if (!startup) return std::move(startup).error();
    log::init();
    LiveReload live_reload(shutdown);
    if (startup->verbose) log::info("Server Root: {}", tessel::utf8::to_lossy(startup->root.string()));

    AppEnvironment env;
    env.runtime = &runtime;
    env.live_reload = &live_reload;
    // As many threads kept as processors (at least 4); more while calls
    // wait, up to 64 calls at once.
    env.plugin_pool =
        std::make_shared<PluginPool>(std::max<std::size_t>(4, tessel::platform::processor_count()), 64);
    auto service = assemble_app(*startup, env);
    if (!service) return std::move(service).error();

    asio::io_context startup_context;
    auto acceptor = bind_localhost(startup_context, startup->server.port);
    if (!acceptor) return std::move(acceptor).error();
    log::print_line("Serving at http://localhost:" + std::to_string(startup->server.port));

    HttpServer server(runtime, std::move(*acceptor), std::move(*service), shutdown);
    auto served = server.run();
    // The WebSocket connections are no longer the HTTP server's: give them a
    // moment to send their close frames.
    (void)live_reload.tasks->wait_until_empty(std::chrono::seconds(2));
    // Before the workers end: a plugin call still running must not come
    // back to them.
    env.plugin_pool->close();
    return served;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed output pipe must never end the server.
    tessel::platform::ignore_broken_pipes();
    tessel::platform::keep_free_memory_small();
    // Every client and every file being sent holds a descriptor.
    tessel::platform::raise_open_file_limit();
    try {
        // Lives for the whole process: the signal watcher thread refers to it.
        static ShutdownSignal shutdown;
        if (auto watching = tessel::platform::watch_stop_signals([] { shutdown.trigger(); }); !watching) {
            std::fprintf(stderr, "%s\n", watching.error().message.c_str());
        }

        std::unique_ptr<Runtime> runtime;
        try {
            // One worker per processor this process may run on.
            runtime = std::make_unique<Runtime>(tessel::platform::processor_count());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
            return 101;
        }

        auto parsed = parse_args(argc, argv);
        if (!parsed) return report_usage_error(parsed.error());
        if (const auto* printout = std::get_if<Printout>(&*parsed)) {
            std::fputs(printout->text.c_str(), stdout);
            return 0;
        }
        const auto status = main_body(std::get<Args>(*parsed), *runtime, shutdown);
        runtime->stop();
        log::flush();
        if (!status) {
            const std::string report = error_report(status.error());
            std::fputs(report.c_str(), stderr);
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        log::flush();
        std::fprintf(stderr, "fatal error: %s\n", e.what());
        return 101;
    }
}
