/*
 * Steps that run around a service for each request, plus the startup check of configured headers.
 * The rewrite, the log line and the headers are plain functions that App::handle calls in a fixed
 * order: before routing, before the service and after it. until_client_leaves instead wraps a
 * service once, at assembly, and races each call against the client's departure.
 */
#include "routing/layers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "support/log.hpp"

namespace quarlet {
namespace {

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case to lower, so one range covers both: 'A' (0x41) becomes
    // 0x61. No byte other than a letter lands in the range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
    return specials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        if (!is_token_char(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool is_header_value(std::string_view value) {
    for (const char ch : value) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare as negative and
        // get refused as control bytes.
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

bool contains_aspx(std::string_view text) { return text.find(".aspx") != std::string_view::npos; }

void rewrite_aspx_request(Request& request) {
    const std::string_view path_and_query = request.path_and_query().value_or(std::string_view{});
    if (!contains_aspx(path_and_query)) return;
    // An absolute-form target loses its scheme and authority here.
    std::string target = "/out";
    target += path_and_query;
    // Assigned last, since path_and_query may be a view into the old target.
    request.target = std::move(target);
}

std::string_view strip_route_prefix(std::string_view route, std::string_view path) {
    // "/api/{*rest}" gives offset 4, so "/api/v1" becomes "/v1" with its slash kept.
    if (const auto catch_all = route.rfind("/{*"); catch_all != std::string_view::npos) {
        // The route's literal prefix is not compared: the router matched it.
        return catch_all <= path.size() ? path.substr(catch_all) : path;
    }
    if (path.starts_with(route)) return path.substr(route.size());
    return path;
}

void log_request_line(const Request& request) {
    if (!log::enabled(log::Level::info, log::api_target)) return;
    const std::string_view method = request.method == http::verb::unknown
                                        ? std::string_view(request.method_text)
                                        : std::string_view(http::to_string(request.method));
    // Reused by the requests on this thread, which works because nothing suspends between the
    // clear and the write.
    thread_local fmt::memory_buffer line;
    line.clear();
    line.append(method);
    line.push_back(' ');
    line.append(std::string_view(request.target));
    log::write_event(log::Level::info, log::api_target, std::string_view(line.data(), line.size()));
}

Service until_client_leaves(Service inner) {
    return [inner = std::move(inner)](Request& request) -> asio::awaitable<Response> {
        if (request.presence == nullptr) co_return co_await inner(request);
        using namespace asio::experimental::awaitable_operators;
        // The first side to succeed cancels the other, and the index names it: 0 is the inner
        // service's answer. The 500 below only fills the return value after abandon().
        auto outcome = co_await (inner(request) || request.presence->departed());
        if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
        request.presence->abandon();
        co_return empty_response(http::status::internal_server_error);
    };
}

void add_response_headers(const Server& server, Response& response) {
    if (!server.headers) return;
    response.open_fields();
    // A name configured twice ends up with its later value.
    for (const auto& header : *server.headers) response.headers.set(header.key, header.value);
}

tessel::Status validate_response_headers(const Server& server) {
    if (!server.headers) return tessel::success();
    for (std::size_t i = 0; i < server.headers->size(); ++i) {
        const auto& h = (*server.headers)[i];
        // The name is checked before the value, and the first bad entry ends the check. Entries
        // are counted from 1 in the messages.
        if (!is_header_name(h.key)) {
            return tessel::Error(fmt::format("invalid response header name \"{}\" (server.headers entry {}): a header "
                                             "name is a non-empty token without spaces or separators",
                                             h.key, i + 1));
        }
        if (!is_header_value(h.value)) {
            return tessel::Error(fmt::format("invalid value for response header \"{}\" (server.headers entry {}): "
                                             "control characters other than tab are not allowed",
                                             h.key, i + 1));
        }
    }
    return tessel::success();
}

}  // namespace quarlet
