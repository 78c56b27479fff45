#include "services/proxy.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>

#include "http/framing.hpp"
#include "support/log.hpp"

namespace quarlet {
namespace {

constexpr std::string_view proxy_target = "webserver::proxy";

struct Route {
    std::shared_ptr<UpstreamClient> client;
    std::function<std::string(std::string_view)> rewrite_path;
};

// The upstream's answer body, passed on; a body that breaks off is logged.
class LoggedBody final : public ByteStream {
public:
    explicit LoggedBody(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

    asio::awaitable<tessel::Result<std::string_view>> next() override {
        auto piece = co_await inner_->next();
        // A task that was asked to stop: its failures are no news.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (!piece && state.cancelled() == asio::cancellation_type::none) {
            log::event(log::Level::error, proxy_target, "{}", piece.error().message);
        }
        co_return piece;
    }

private:
    std::unique_ptr<ByteStream> inner_;
};

asio::awaitable<Response> forward(std::shared_ptr<const Route> route, Request& request) {
    http::request_header<> head;
    // Fields first: assigning them replaces the method and target as well.
    // Expect is answered by this server; the framing is set by the client
    // from the body's length.
    static_cast<http::fields&>(head) =
        framing::end_to_end_fields(request.headers, {"expect", "host", "content-length"});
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
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() == asio::cancellation_type::none) {
            log::event(log::Level::error, proxy_target, "{}", sent.error().message);
        }
        co_return empty_response(http::status::internal_server_error);
    }

    UpstreamResponse& answer = *sent;
    Response response;
    response.status = static_cast<http::status>(answer.status);
    // A HEAD or 304 answer's Content-Length tells what a GET would get, so it
    // stays; otherwise the body's length travels as stream_length and the
    // connection frames the body itself.
    const bool length_describes_get = !answer.body && (request.method == http::verb::head || answer.status == 304);
    response.headers = length_describes_get ? framing::end_to_end_fields(answer.headers)
                                            : framing::end_to_end_fields(answer.headers, {"content-length"});
    if (answer.body) {
        response.stream_length = answer.content_length;
        response.body = std::make_unique<LoggedBody>(std::move(answer.body));
    }
    co_return response;
}

}  // namespace

Service make_proxy_service(Upstream upstream, std::function<std::string(std::string_view path)> rewrite_path,
                           ClientOptions options) {
    auto route = std::make_shared<const Route>(
        Route{std::make_shared<UpstreamClient>(std::move(upstream), options), std::move(rewrite_path)});
    // The coroutine holds the route itself, so it does not depend on this
    // function object staying alive while it runs.
    return [route](Request& request) { return forward(route, request); };
}

}  // namespace quarlet
