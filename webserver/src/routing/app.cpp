/*
 * Turns the startup configuration into a single callable service. assemble_app fills a router with
 * the configured routes first and the built-in ones after, picks a fallback for unmatched paths,
 * checks the response headers, and returns a lambda that shares ownership of the App. From then on
 * App::handle only reads that App: it picks a service by path and method, awaits it and finishes
 * the response. An error in any step ends the assembly, and the half-filled App is dropped.
 */
#include "routing/app.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "common/utf8.hpp"
#include "encoding/compression_layer.hpp"
#include "routing/layers.hpp"
#include "services/live_reload/socket.hpp"
#include "services/live_reload/watch_task.hpp"
#include "support/log.hpp"
#include "services/plugins.hpp"
#include "services/proxy.hpp"
#include "routing/router.hpp"
#include "net/runtime.hpp"
#include "services/static_files.hpp"
#include "services/upstream.hpp"

namespace quarlet {
namespace {

// Nothing writes to an App once it is assembled, so the Service pointers that the router hands out
// stay valid while a request awaits one. Without a fallback, an unmatched path gets an empty 404.
class App {
public:
    Router router;
    std::optional<Service> fallback;
    Server server;

    // Outermost first: ".aspx" rewrite, routing, response headers (registered
    // routes only), request log, compression, the service.
    asio::awaitable<Response> handle(Request& request) const {
        rewrite_aspx_request(request);
        const auto match = router.match(request.path(), request.method);
        // Named, not a temporary of the co_await expression: GCC 12 destroys
        // such temporaries twice. Made only when it answers.
        std::optional<Service> refuse;
        const Service* service = nullptr;
        // Stays true for a 405, because the path did belong to a route.
        bool registered = true;
        switch (match.kind) {
            case Router::Match::Kind::found:
                service = match.service;
                break;
            case Router::Match::Kind::method_not_allowed:
                // The lambda is a coroutine that reads its captured `allow` while it runs, so the
                // closure has to outlive the co_await below; `refuse` holds it in this frame until
                // then.
                refuse.emplace([allow = match.allow](Request&) -> asio::awaitable<Response> {
                    Response refused = empty_response(http::status::method_not_allowed);
                    refused.headers.set(http::field::allow, allow);
                    co_return refused;
                });
                service = &*refuse;
                break;
            case Router::Match::Kind::not_found:
                registered = false;
                service = fallback ? &*fallback : &not_found_;
                break;
        }
        // The request log and compression run here around the service
        // rather than as layers of their own: a coroutine less each.
        log_request_line(request);
        Response response = co_await (*service)(request);
        compress_in_place(request, response);
        // Comes last, so a configured header wins over one of the same name set by the service or
        // by compression.
        if (registered) add_response_headers(server, response);
        co_return response;
    }

private:
    const Service not_found_ = [](Request&) -> asio::awaitable<Response> {
        co_return empty_response(http::status::not_found);
    };
};

// Expands a route folder as the root is expanded on the command line.
tessel::Result<std::string> expand_route_folder(const std::string& ifs) { return expand_root_text(ifs); }

// Needs route.ifs to be set; the caller chooses between folder and proxy by it. The mount comes
// before the watch, so a bad route path starts no watcher.
tessel::Status add_static_route(App& app, const WebRoute& route, const StartupConfig& config,
                                const AppEnvironment& env) {
    auto folder = expand_route_folder(*route.ifs);
    if (!folder) return std::move(folder).error();
    StaticFolderOptions options;
    options.folder = *folder;
    options.mount_segments = count_segments(route.path);
    if (auto s = app.router.mount(route.path, make_static_folder_service(std::move(options))); !s) return s;
    if (config.verbose) {
        log::info("Route: {}", route.path);
        log::info("IFS path: {}", *folder);
    }
    if (route.watch.value_or(false) && env.live_reload != nullptr && env.runtime != nullptr) {
        std::error_code ec;
        // canonical fails for a folder that does not exist, so a watched route with a missing
        // folder stops startup.
        auto canonical = std::filesystem::canonical(*folder, ec);
        if (ec) return tessel::Error(fmt::format("cannot watch {}: {}", *folder, tessel::files::error_text(ec)));
        std::string prefix = route.path == "/" ? std::string() : route.path;
        watch_folder(env.runtime->next_context().get_executor(), std::move(canonical), std::move(prefix),
                     *env.live_reload);
        if (config.verbose) log::info("Watching for changes on: {}", *folder);
    }
    return tessel::success();
}

// The route's own address and https setting win over the server's, and https is off when neither
// sets it. Unlike a folder, the path is added as one pattern: "/api" matches just "/api", and
// deeper paths take a catch-all such as "/api/{*rest}".
tessel::Status add_proxied_route(App& app, const WebRoute& route, const Server& server, bool& serves_root) {
    const std::string& authority = route.address ? *route.address : server.address;
    const bool https = route.https.value_or(server.https.value_or(false));
    auto upstream = parse_upstream(authority, https);
    if (!upstream) return std::move(upstream).error();
    if (route.path == "/") serves_root = true;
    std::function<std::string(std::string_view)> rewrite;
    if (https) {
        // With strip, "/api/{*rest}" turns "/api/v1" into "/v1". Without it the text is empty and
        // the path stays whole.
        const std::string route_text = route.strip.value_or(false) ? route.path : std::string();
        rewrite = [route_text](std::string_view path) { return std::string(strip_route_prefix(route_text, path)); };
    } else {
        // A plain-http upstream gets the path as it came, with or without strip.
        rewrite = [](std::string_view path) { return std::string(path); };
    }
    return app.router.add(route.path, std::nullopt,
                          until_client_leaves(make_proxy_service(std::move(*upstream), std::move(rewrite))));
}

}  // namespace

tessel::Result<std::shared_ptr<const Service>> assemble_app(const StartupConfig& config, const AppEnvironment& env) {
    auto app = std::make_shared<App>();
    app->server = config.server;
    const Server& server = app->server;
    bool proxied_root = false;

    if (server.route) {
        for (const auto& route : *server.route) {
            const auto status = route.ifs ? add_static_route(*app, route, config, env)
                                          : add_proxied_route(*app, route, server, proxied_root);
            if (!status) return status.error();
        }
    }
    if (!server.address.empty()) {
        auto upstream = parse_upstream(server.address, server.https.value_or(false));
        if (!upstream) return std::move(upstream).error();
        // Undoes the prefix that rewrite_aspx_request puts on: "/a.aspx" arrives as "/out/a.aspx"
        // and goes upstream as "/a.aspx".
        auto rewrite = [](std::string_view path) {
            return std::string(path.starts_with("/out") ? path.substr(4) : path);
        };
        if (auto s = app->router.add("/out/{*path}", std::nullopt,
                                     until_client_leaves(make_proxy_service(std::move(*upstream), rewrite)));
            !s) {
            return s.error();
        }
    }
    if (auto s = app->router.add("/plugins/{*path}", http::verb::get,
                                 until_client_leaves(make_plugin_query_service(env.plugin_pool))); !s) {
        return s.error();
    }
    // Shares an endpoint with the GET route above, which works because both name the catch-all
    // `path`; a different name would be a conflict. Other methods get a 405 that allows
    // "GET,HEAD,POST".
    if (auto s = app->router.add("/plugins/{*path}", http::verb::post,
                                 until_client_leaves(make_plugin_body_service(env.plugin_pool))); !s) {
        return s.error();
    }
    if (env.live_reload != nullptr) {
        auto accept = [live = *env.live_reload](Request& request) -> asio::awaitable<Response> {
            co_return accept_live_reload(request, live);
        };
        if (auto s = app->router.add("/ws", http::verb::get, std::move(accept)); !s) return s.error();
    }
    if (!proxied_root) {
        StaticFolderOptions root;
        root.folder = config.root;
        root.precompressed = true;
        app->fallback = make_static_folder_service(std::move(root));
    }
    // Checked once here, because add_response_headers sets the values on each response without
    // looking at them again.
    if (auto s = validate_response_headers(server); !s) return s.error();

    // The lambda is no coroutine: it passes on the awaitable of handle, so no second frame is
    // made. Its copy of `app` keeps the router and the services alive as long as the returned
    // service.
    return std::make_shared<const Service>(
        [app](Request& request) -> asio::awaitable<Response> { return app->handle(request); });
}

}  // namespace quarlet
