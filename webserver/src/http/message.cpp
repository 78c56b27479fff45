/*
 * Splits request targets into path and query, sizes and opens up responses, and turns a service's
 * escaped exceptions into answers. The path and query functions share one helper and cut their
 * views out of Request::target afresh on each call, so a view must not outlive a change to target.
 * answer_request awaits the service and passes what it throws to answer_failure, which logs by
 * exception type.
 */
#include "http/message.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "http/framing.hpp"
#include "support/log.hpp"

namespace quarlet {
namespace {

// Offset where the path-and-query begins, or npos for a target without one.
std::size_t path_and_query_start(std::string_view target) {
    if (target.empty()) return std::string_view::npos;
    if (target.front() == '/' || target == "*") return 0;
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::string_view::npos;  // authority form
    const auto path_start = target.find_first_of("/?", scheme_end + 3);
    return path_start == std::string_view::npos ? target.size() : path_start;
}

}  // namespace

std::optional<std::string_view> Request::path_and_query() const {
    const std::string_view t = target;
    const auto start = path_and_query_start(t);
    if (start == std::string_view::npos) return std::nullopt;
    return t.substr(start);
}

std::string_view Request::path() const {
    const auto pq = path_and_query();
    if (!pq) return {};
    const std::string_view path = pq->substr(0, pq->find('?'));
    return path.empty() ? std::string_view("/") : path;
}

std::optional<std::string_view> Request::query() const {
    const auto pq = path_and_query();
    if (!pq) return std::nullopt;
    const auto q = pq->find('?');
    // "/a" has no query, while "/a?" has an empty one.
    if (q == std::string_view::npos) return std::nullopt;
    return pq->substr(q + 1);
}

std::optional<std::uint64_t> Response::body_size() const {
    struct Visitor {
        const Response& r;
        std::optional<std::uint64_t> operator()(const std::monostate&) const { return 0; }
        std::optional<std::uint64_t> operator()(const std::string& s) const { return s.size(); }
        // A null pointer counts as a known length of 0.
        std::optional<std::uint64_t> operator()(const SharedText& s) const { return s ? s->size() : 0; }
        std::optional<std::uint64_t> operator()(const FileRange& f) const { return f.length; }
        std::optional<std::uint64_t> operator()(const std::unique_ptr<ByteStream>&) const { return r.stream_length; }
    };
    return std::visit(Visitor{*this}, body);
}

PreparedFields::PreparedFields(http::fields f) : fields(std::move(f)) {
    dated = framing::append_field_lines(text, fields, false);
}

void Response::open_fields() {
    if (!prepared) return;
    http::fields opened;
    // insert keeps repeated names such as Set-Cookie, where set would leave only the last. The
    // shared fields are copied, since other answers may still hold them.
    for (const auto& field : prepared->fields) opened.insert(field.name(), field.name_string(), field.value());
    for (const auto& field : headers) opened.insert(field.name(), field.name_string(), field.value());
    headers = std::move(opened);
    prepared.reset();
}

Response text_response(http::status status, std::string body, std::string_view content_type) {
    Response r;
    r.status = status;
    if (!content_type.empty()) r.headers.set(http::field::content_type, content_type);
    // An empty text leaves the body as monostate, so has_body() is false.
    if (!body.empty()) r.body = std::move(body);
    return r;
}

Response empty_response(http::status status) {
    Response r;
    r.status = status;
    return r;
}

Response answer_failure(const Request& request, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        // Cancelled work is only kept out of the log; it still gets the 500 below.
        if (e.code() != asio::error::operation_aborted) {
            log::event(log::Level::error, "webserver::serve", "answering {} failed: {}", request.target, e.what());
        }
    } catch (const std::exception& e) {
        log::event(log::Level::error, "webserver::serve", "answering {} failed: {}", request.target, e.what());
    } catch (...) {
        log::event(log::Level::error, "webserver::serve", "answering {} failed", request.target);
    }
    return empty_response(http::status::internal_server_error);
}

asio::awaitable<Response> answer_request(const Service& service, Request& request) {
    std::exception_ptr failure;
    try {
        co_return co_await service(request);
    } catch (...) {
        // Keeps the exception alive beyond this handler, so that answer_failure can rethrow it.
        failure = std::current_exception();
    }
    co_return answer_failure(request, failure);
}

asio::awaitable<tessel::Result<std::string_view>> EmptyStream::next() { co_return std::string_view{}; }

asio::awaitable<tessel::Result<std::string_view>> TextStream::next() {
    // The text goes out as one piece, and the second call reports the end. An empty text reads as
    // the end at once.
    if (done_) co_return std::string_view{};
    done_ = true;
    co_return std::string_view(text_);
}

}  // namespace quarlet
