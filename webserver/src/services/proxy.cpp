#include "services/proxy.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/text.hpp"
#include "support/log.hpp"

namespace quarlet {
namespace {

using tessel::trim;

constexpr std::string_view proxy_target = "webserver::proxy";

constexpr std::string_view hop_by_hop[] = {"connection", "keep-alive", "proxy-connection", "te",
                                           "trailer",    "transfer-encoding", "upgrade"};

struct Route {
    std::shared_ptr<UpstreamClient> client;
    std::function<std::string(std::string_view)> rewrite_path;
};

asio::awaitable<Response> forward(std::shared_ptr<const Route> route, Request& request) {
    http::request_header<> head;
    // Fields first: assigning them replaces the method and target as well.
    // Expect is answered by this server; the framing is set by the client
    // from the body's length.
    static_cast<http::fields&>(head) = end_to_end_fields(request.headers, {"expect", "host", "content-length"});
    if (request.method == http::verb::unknown) {
        head.method_string(request.method_text);
    } else {
        head.method(request.method);
    }
    std::string target = route->rewrite_path(request.path());
    if (target.empty()) target.push_back('/');
    if (const auto query = request.query()) {
        target += '?';
        target += *query;
    }
    head.target(target);
    // Host names the upstream as configured, as reverse proxies normally do,
    // so that it serves its own site rather than the one asked of us.
    head.set(http::field::host, route->client->upstream().authority);

    EmptyStream no_body;
    ByteStream& body = request.body != nullptr ? *request.body : no_body;
    auto sent = co_await route->client->send(std::move(head), body, request.body_length);
    if (!sent) {
        log::event(log::Level::error, proxy_target, "{}", sent.error().message);
        co_return empty_response(http::status::internal_server_error);
    }

    UpstreamResponse& answer = *sent;
    Response response;
    response.status = static_cast<http::status>(answer.status);
    // A HEAD or 304 answer's Content-Length tells what a GET would get, so it
    // stays; otherwise the body's length travels as stream_length and the
    // connection frames the body itself.
    const bool length_describes_get = !answer.body && (request.method == http::verb::head || answer.status == 304);
    response.headers = length_describes_get ? end_to_end_fields(answer.headers)
                                            : end_to_end_fields(answer.headers, {"content-length"});
    if (answer.body) {
        response.stream_length = answer.content_length;
        response.body = std::move(answer.body);
    }
    co_return response;
}

}  // namespace

http::fields end_to_end_fields(const http::fields& in, std::initializer_list<std::string_view> also) {
    std::vector<std::string> named;  // by Connection
    for (const auto& field : in) {
        if (field.name() != http::field::connection) continue;
        std::string_view list = field.value();
        while (!list.empty()) {
            const auto comma = list.find(',');
            const auto name = trim(list.substr(0, comma));
            if (!name.empty()) named.emplace_back(name);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        }
    }
    const auto dropped = [&](std::string_view name) {
        const auto same = [&](std::string_view other) { return beast::iequals(name, other); };
        return std::any_of(std::begin(hop_by_hop), std::end(hop_by_hop), same) ||
               std::any_of(also.begin(), also.end(), same) || std::any_of(named.begin(), named.end(), same);
    };
    http::fields out;
    for (const auto& field : in) {
        if (!dropped(field.name_string())) out.insert(field.name_string(), field.value());
    }
    return out;
}

Service make_proxy_service(Upstream upstream, std::function<std::string(std::string_view path)> rewrite_path,
                           ClientOptions options) {
    auto route = std::make_shared<const Route>(
        Route{std::make_shared<UpstreamClient>(std::move(upstream), options), std::move(rewrite_path)});
    // The coroutine holds the route itself, so it does not depend on this
    // function object staying alive while it runs.
    return [route](Request& request) { return forward(route, request); };
}

}  // namespace quarlet
