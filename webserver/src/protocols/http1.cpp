#include "protocols/http1.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include <array>
#include <optional>
#include <variant>

#include "common/text.hpp"
#include "http/date.hpp"
#include "http/framing.hpp"
#include "net/arrival_order.hpp"
#include "net/limits.hpp"
#include "net/tasks.hpp"
#include "net/wakeup.hpp"
#include "platform/sockets.hpp"

namespace quarlet {
namespace {

using asio::use_awaitable;
using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(use_awaitable);

// An unread request body up to this size is read and dropped so that the
// connection can carry the next request; a larger one closes it.
constexpr std::uint64_t drain_limit = 256 * 1024;
// Bodies in memory go out in slices, each with its own time limit, so the
// limit measures a client that stopped reading, not a slow one.
constexpr std::size_t write_slice = 256 * 1024;

using Parser = http::request_parser<http::buffer_body>;

class Http1Body final : public ByteStream {
public:
    Http1Body(ClientConnection& connection, Parser& parser, bool expect_continue)
        : connection_(connection), parser_(parser), expect_continue_(expect_continue) {}

    asio::awaitable<tessel::Result<std::string_view>> next() override {
        if (failure_) co_return *failure_;
        if (parser_.is_done()) co_return std::string_view{};
        auto& c = connection_;
        if (expect_continue_) {
            expect_continue_ = false;
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            c.deadline.expires_after(limits::inactivity);
            const auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(go_on), nothrow);
            c.deadline.expires_never();
            if (ec) co_return fail(ec);
        }
        if (!chunk_) chunk_ = std::make_unique<std::array<char, 65536>>();
        for (;;) {
            auto& body = parser_.get().body();
            body.data = chunk_->data();
            body.size = chunk_->size();
            c.deadline.expires_after(limits::inactivity);
            auto [ec, n] = co_await http::async_read_some(c.socket, c.input, parser_, nothrow);
            c.deadline.expires_never();
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return fail(ec);
            const std::size_t got = chunk_->size() - parser_.get().body().size;
            if (parser_.is_done()) notify_ended();
            if (got > 0) co_return std::string_view(chunk_->data(), got);
            if (parser_.is_done()) co_return std::string_view{};
        }
    }

    bool failed() const { return failure_.has_value(); }

    // Completes once the body has been read to its end or has failed.
    asio::awaitable<void> wait_until_read() {
        if (parser_.is_done() || failure_) co_return;
        // Made only when someone waits: most requests are read whole at once.
        if (!ended_) ended_.emplace(co_await asio::this_coro::executor);
        while (!parser_.is_done() && !failure_) co_await ended_->wait();
    }

    // Reads and drops what is left of the body, up to `limit` bytes.
    asio::awaitable<bool> drain(std::uint64_t limit) {
        std::uint64_t dropped = 0;
        while (!parser_.is_done() && !failure_) {
            const auto piece = co_await next();
            if (!piece || piece->empty()) break;
            dropped += piece->size();
            if (dropped > limit) co_return false;
        }
        co_return parser_.is_done() && !failure_;
    }

private:
    tessel::Error fail(const error_code& ec) {
        failure_ = tessel::Error(ec.message());
        notify_ended();
        return *failure_;
    }

    void notify_ended() {
        if (ended_) ended_->notify();
    }

    ClientConnection& connection_;
    Parser& parser_;
    bool expect_continue_;
    std::optional<tessel::Error> failure_;
    std::unique_ptr<std::array<char, 65536>> chunk_;
    std::optional<Wakeup> ended_;
};

enum class Framing { none, length, chunked, until_close };

std::string serialize_head(const Response& r, unsigned version, Framing body_framing, std::uint64_t length,
                           bool keep_alive, bool keep_given_length) {
    std::string head;
    head.reserve(256);
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += fmt::format_int(static_cast<unsigned>(r.status)).c_str();
    head += ' ';
    head += http::obsolete_reason(r.status);
    head += "\r\n";
    bool dated = false;
    if (r.prepared) {
        head += r.prepared->text;
        dated = r.prepared->dated;
    }
    dated = framing::append_field_lines(head, r.headers, keep_given_length) || dated;
    if (!dated) {
        head += "date: ";
        head += current_http_date();
        head += "\r\n";
    }
    if (body_framing == Framing::length) {
        head += "content-length: ";
        head += fmt::format_int(length).c_str();
        head += "\r\n";
    }
    if (body_framing == Framing::chunked) head += "transfer-encoding: chunked\r\n";
    if (!keep_alive) {
        head += "connection: close\r\n";
    } else if (version == 10) {
        head += "connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
}

// Writes the buffers, failing when the client takes nothing for the
// inactivity limit.
template <class Buffers>
asio::awaitable<tessel::Status> write_all(ClientConnection& c, const Buffers& buffers) {
    // Most answers fit in the socket's send buffer: written here and now,
    // rather than after a turn through the worker's queue of ready work.
    // (The socket does not block: see serve_connection.)
    error_code ec;
    const std::size_t written = c.socket.write_some(buffers, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return tessel::Error(ec.message());
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(written);
    if (asio::buffer_size(rest) == 0) co_return tessel::success();
    c.deadline.expires_after(limits::inactivity);
    const auto [write_ec, n] = co_await asio::async_write(c.socket, rest, nothrow);
    c.deadline.expires_never();
    if (write_ec) co_return tessel::Error(write_ec.message());
    co_return tessel::success();
}

// The head, then a body held in memory, slice by slice.
asio::awaitable<tessel::Status> write_with_text(ClientConnection& c, std::string_view head, std::string_view text) {
    const std::size_t first = std::min(text.size(), write_slice);
    auto written = co_await write_all(c, std::array{asio::const_buffer(head.data(), head.size()),
                                                    asio::const_buffer(text.data(), first)});
    for (std::size_t at = first; written && at < text.size(); at += write_slice) {
        const std::size_t size = std::min(write_slice, text.size() - at);
        written = co_await write_all(c, asio::const_buffer(text.data() + at, size));
    }
    co_return written;
}

asio::awaitable<tessel::Status> send_file(ClientConnection& c, const FileRange& range) {
    auto& socket = c.socket;
    error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) co_return tessel::Error(ec.message());
    std::uint64_t offset = range.offset;
    const std::uint64_t end = range.offset + range.length;
    while (offset < end) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, 1u << 30));
        // A file that shrank under us, or a peer that went away: the
        // announced length can no longer be kept, so the connection ends.
        const auto step = tessel::platform::send_file_part(socket.native_handle(), *range.file, offset, count);
        if (!step) co_return step.error();
        offset += step->sent;
        if (step->would_block) {
            c.deadline.expires_after(limits::inactivity);
            const auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, nothrow);
            c.deadline.expires_never();
            if (c.deadline.expired()) co_return tessel::Error("the client took nothing of the answer for too long");
            if (wait_ec) co_return tessel::Error(wait_ec.message());
        }
    }
    co_return tessel::success();
}

// Writes the answer; a failure means the connection can no longer be used.
asio::awaitable<tessel::Status> write_response(ClientConnection& c, const Request& request, Response& r,
                                               bool& keep_alive) {
    const bool head_only = request.method == http::verb::head || framing::status_has_no_body(r.status);
    auto* stream_body = std::get_if<std::unique_ptr<ByteStream>>(&r.body);
    Framing body_framing = Framing::length;
    std::uint64_t length = r.body_size().value_or(0);
    bool keep_given_length = false;
    if (framing::status_has_no_body(r.status)) {
        body_framing = Framing::none;
        keep_given_length = r.status == http::status::not_modified;
    } else if (request.method == http::verb::head && !r.has_body() && r.headers.count(http::field::content_length)) {
        // A proxied answer to HEAD announces the length it would have sent.
        body_framing = Framing::none;
        keep_given_length = true;
    } else if (stream_body && !r.stream_length) {
        body_framing = request.version == 10 ? Framing::until_close : Framing::chunked;
        if (body_framing == Framing::until_close) keep_alive = false;
    }
    const std::string head = serialize_head(r, request.version, body_framing, length, keep_alive, keep_given_length);

    if (head_only) co_return co_await write_all(c, asio::buffer(head));
    std::optional<std::string_view> text;
    if (auto* owned = std::get_if<std::string>(&r.body)) text = *owned;
    if (auto* shared = std::get_if<SharedText>(&r.body)) text = **shared;
    if (text && text->size() <= write_slice) {
        // The common small answer: head and body in one write, here and now.
        const std::array buffers{asio::const_buffer(head.data(), head.size()), asio::const_buffer(text->data(), text->size())};
        error_code ec;
        const std::size_t written = c.socket.write_some(buffers, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return tessel::Error(ec.message());
        if (written == head.size() + text->size()) co_return tessel::success();
        beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
        rest.consume(written);
        co_return co_await write_all(c, rest);
    }
    if (text) co_return co_await write_with_text(c, head, *text);
    if (auto* file = std::get_if<FileRange>(&r.body)) {
        if (auto written = co_await write_all(c, asio::buffer(head)); !written) co_return written;
        co_return co_await send_file(c, *file);
    }
    if (!stream_body) co_return co_await write_all(c, asio::buffer(head));

    // The head leaves together with the first piece: one write for a small
    // proxied answer.
    std::uint64_t sent = 0;
    bool first = true;
    for (;;) {
        const auto piece = co_await (*stream_body)->next();
        const asio::const_buffer head_part = first ? asio::buffer(head) : asio::const_buffer();
        if (!piece) {
            // The body broke off: the client must not take it as whole.
            if (first) (void)co_await write_all(c, head_part);
            co_return piece.error();
        }
        first = false;
        tessel::Status written = tessel::success();
        if (piece->empty()) {
            if (body_framing == Framing::chunked) {
                written = co_await write_all(c, std::array{head_part, asio::const_buffer("0\r\n\r\n", 5)});
            } else {
                written = co_await write_all(c, head_part);
            }
            if (!written) co_return written;
            break;
        }
        sent += piece->size();
        if (body_framing == Framing::chunked) {
            const std::string size_line = fmt::format("{:x}\r\n", piece->size());
            written = co_await write_all(c, std::array{head_part, asio::const_buffer(asio::buffer(size_line)),
                                                       asio::const_buffer(asio::buffer(*piece)),
                                                       asio::const_buffer("\r\n", 2)});
        } else {
            written = co_await write_all(c, std::array{head_part, asio::const_buffer(asio::buffer(*piece))});
        }
        if (!written) co_return written;
    }
    if (body_framing == Framing::length && sent != length) co_return tessel::Error("the body's length was not as announced");
    co_return tessel::success();
}

asio::awaitable<void> write_refusal(ClientConnection& c, http::status status) {
    const std::string text = fmt::format("HTTP/1.1 {} {}\r\ncontent-length: 0\r\nconnection: close\r\ndate: {}\r\n\r\n",
                                         static_cast<unsigned>(status), http::obsolete_reason(status),
                                         current_http_date());
    (void)co_await write_all(c, asio::buffer(text));
}

http::request<http::empty_body> upgrade_request(const Request& request) {
    http::request<http::empty_body> req;
    if (request.method == http::verb::unknown) {
        req.method_string(request.method_text);
    } else {
        req.method(request.method);
    }
    req.target(request.target);
    req.version(request.version);
    for (const auto& f : request.headers) req.insert(f.name_string(), f.value());
    return req;
}

struct HeadOutcome {
    enum class Kind { request, ended, refused } kind = Kind::ended;
    http::status refusal = http::status::bad_request;
};

// The head's outcome when the input holds all of it (or too much, or a
// folded line): a request, or the refusal of a head that cannot be served
// safely; nullopt while more must be read. `scanned` remembers how far the
// blank line was looked for.
std::optional<HeadOutcome> head_in_input(ClientConnection& c, Parser& parser, std::size_t& scanned) {
    using Kind = HeadOutcome::Kind;
    const std::string_view seen(static_cast<const char*>(c.input.data().data()), c.input.size());
    const auto end = seen.find("\r\n\r\n", scanned >= 3 ? scanned - 3 : 0);
    // A head ended by bare line feeds would otherwise wait for the idle limit
    // for a blank line that never comes.
    const auto bare =
        seen.substr(0, end == std::string_view::npos ? seen.size() : end).find("\n\n", scanned >= 1 ? scanned - 1 : 0);
    if (bare != std::string_view::npos) {
        c.deadline.expires_never();
        return HeadOutcome{Kind::refused, http::status::bad_request};
    }
    if (end == std::string_view::npos) {
        if (seen.size() > framing::max_header_list) {
            c.deadline.expires_never();
            return HeadOutcome{Kind::refused, http::status::request_header_fields_too_large};
        }
        scanned = seen.size();
        return std::nullopt;
    }
    c.deadline.expires_never();
    if (framing::has_obsolete_line_folding(seen.substr(0, end + 4))) return HeadOutcome{Kind::refused, http::status::bad_request};
    // The whole head is in the buffer: parsed here, without another read.
    error_code ec;
    const std::size_t used = parser.put(c.input.data(), ec);
    c.input.consume(used);
    if (ec == http::error::header_limit) return HeadOutcome{Kind::refused, http::status::request_header_fields_too_large};
    if (ec || !parser.is_header_done()) return HeadOutcome{Kind::refused, http::status::bad_request};
    if (const auto refusal = framing::refused_request_head(parser.get(), parser.get().version())) {
        return HeadOutcome{Kind::refused, *refusal};
    }
    return HeadOutcome{Kind::request};
}

// Reads the rest of the next request head, whose first bytes are in the
// input. The whole head is in the input before the parser sees it, so that
// its raw lines can be checked for folding, which the parser would silently
// unfold. The time limit the caller set for the head runs on.
asio::awaitable<HeadOutcome> read_head(ClientConnection& c, Parser& parser, std::size_t scanned) {
    for (;;) {
        const auto [ec, n] =
            co_await c.socket.async_read_some(c.input.prepare(std::max<std::size_t>(4096, c.input.size())), nothrow);
        if (ec) {
            c.deadline.expires_never();
            co_return HeadOutcome{HeadOutcome::Kind::ended};
        }
        c.input.commit(n);
        c.arrival = arrival_order::mark();
        if (auto outcome = head_in_input(c, parser, scanned)) co_return *outcome;
    }
}

// Tells a waiting service when the client goes away: it has closed its side
// or reset the connection while its request is answered. A client that is
// still there (or has sent its next request already) keeps it waiting until
// it is cancelled.
class Http1Presence final : public ClientPresence {
public:
    Http1Presence(tcp::socket& socket, Http1Body& body) : socket_(socket), body_(body) {}

    asio::awaitable<void> departed() override {
        // Until then the service reads the socket.
        co_await body_.wait_until_read();
        for (;;) {
            const auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, nothrow);
            if (ec) co_return;
            switch (tessel::platform::peek_peer(socket_.native_handle())) {
                case tessel::platform::PeerState::closed:
                    co_return;
                case tessel::platform::PeerState::quiet:
                    continue;
                case tessel::platform::PeerState::sent_data: {
                    asio::steady_timer never(socket_.get_executor(), asio::steady_timer::time_point::max());
                    co_await never.async_wait(nothrow);
                    co_return;
                }
            }
        }
    }

    void abandon() override { abandoned_ = true; }
    bool abandoned() const { return abandoned_; }

private:
    tcp::socket& socket_;
    Http1Body& body_;
    bool abandoned_ = false;
};

// One request read from the connection, with the body and the presence
// its service reads through.
struct Exchange {
    Exchange(ClientConnection& c, Parser& parser)
        : parser(parser),
          body(c, parser, expects_continue(parser.get())),
          presence(c.socket, body),
          keep_alive(parser.keep_alive()) {
        auto& head = parser.get();
        request.method = head.method();
        if (request.method == http::verb::unknown) request.method_text = std::string(head.method_string());
        request.target = std::string(head.target());
        request.version = head.version();
        if (parser.content_length()) request.body_length = *parser.content_length();
        request.headers = std::move(static_cast<http::fields&>(head));
        request.body = &body;
        request.presence = &presence;
        request.arrival = c.arrival;
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    static bool expects_continue(const Parser::value_type& head) {
        return head.version() >= 11 && tessel::iequals(head[http::field::expect], "100-continue");
    }

    Parser& parser;
    Http1Body body;
    Http1Presence presence;
    Request request;
    bool keep_alive;
};

// What a connection does once an exchange is over.
enum class Next { serve_input, wait, close, close_gracefully, handed_over };

// Finishes an exchange with the service's answer: hands the connection to a
// WebSocket route that took it, or drops what is left of the request body,
// writes the answer and tells what the connection does next.
asio::awaitable<Next> finish_exchange(ClientConnection& c, Exchange& exchange, Response& response) {
    // The client went away while a waiting service worked for it.
    if (exchange.presence.abandoned()) co_return Next::close;

    if (response.upgrade && response.status == http::status::switching_protocols) {
        c.idle = true;  // no longer ours to stop
        auto handler = std::move(response.upgrade);
        error_code ignored;
        c.socket.non_blocking(false, ignored);
        handler(std::move(c.socket), std::move(c.input), upgrade_request(exchange.request),
                std::move(response.headers));
        co_return Next::handed_over;
    }

    bool keep_alive = exchange.keep_alive;
    bool input_left = false;
    if (!exchange.parser.is_done()) {
        const bool drained = co_await exchange.body.drain(drain_limit);
        if (!drained) {
            keep_alive = false;
            // The rest of a body too large to drop may still be coming.
            input_left = !exchange.body.failed();
        }
    }
    if (exchange.body.failed()) keep_alive = false;
    if (c.ticket.stopping()) keep_alive = false;

    const auto written = co_await write_response(c, exchange.request, response, keep_alive);
    if (!written) co_return Next::close;
    if (!keep_alive) co_return input_left ? Next::close_gracefully : Next::close;
    c.idle = true;
    // Nothing more has come: wait without this task.
    if (c.input.size() == 0) co_return Next::wait;
    // The next request has come already (pipelined): served at once, unless
    // the stop has come. Its head must come within the idle limit.
    if (c.ticket.stopping()) co_return Next::close;
    c.deadline.expires_after(limits::idle);
    co_return Next::serve_input;
}

// Ends a connection that is done, gracefully when the peer may still be
// sending what was not read.
asio::awaitable<void> finish(ClientConnection& c, bool gracefully) {
    c.idle = true;
    c.input = beast::flat_buffer();
    if (gracefully) {
        co_await close_gracefully(c);
    } else {
        close_now(c);
    }
}

}  // namespace

void wait_for_request(std::shared_ptr<ClientConnection> connection) {
    auto& c = *connection;
    c.idle = true;
    if (c.ticket.stopping()) {
        close_now(c);
        return;
    }
    // The next request's head must come within the idle limit.
    c.deadline.expires_after(limits::idle);
    c.input.shrink_to_fit();
    // Looked for after the worker's other ready work: by then the next
    // request has often come, and the read finds it rather than nothing.
    const auto executor = c.socket.get_executor();
    asio::post(executor, [connection = std::move(connection)]() mutable {
        // A stop that came meanwhile found nothing to cancel.
        if (connection->ticket.stopping()) {
            close_now(*connection);
            return;
        }
        wait_for_bytes(std::move(connection), serve_http1);
    });
}

// Each turn of the loop is one exchange: the request whose head is next in
// the input, its answer, and what the connection does after it. Its state
// lives only as long as the task, which ends when the connection waits.
asio::awaitable<void> serve_http1(std::shared_ptr<ClientConnection> connection) {
    auto& c = *connection;
    const Service& service = *c.service;
    for (;;) {
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(framing::max_header_list));
        parser.body_limit(boost::none);
        // Most heads have come whole with their first bytes.
        std::size_t scanned = 0;
        std::optional<HeadOutcome> head = head_in_input(c, parser, scanned);
        if (!head) head = co_await read_head(c, parser, scanned);
        c.idle = false;
        if (head->kind == HeadOutcome::Kind::ended) break;
        if (head->kind == HeadOutcome::Kind::refused) {
            // The body's end is unknown (or the head cannot be trusted): the
            // connection cannot carry another request, and the peer may still
            // be sending what was not read, so the close waits for it.
            co_await write_refusal(c, head->refusal);
            co_await finish(c, true);
            co_return;
        }

        Exchange exchange(c, parser);
        Response response;
        std::exception_ptr failure;
        try {
            response = co_await service(exchange.request);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) response = answer_failure(exchange.request, failure);

        switch (co_await finish_exchange(c, exchange, response)) {
            case Next::serve_input:
                continue;
            case Next::wait:
                wait_for_request(std::move(connection));
                co_return;
            case Next::handed_over:
                co_return;
            case Next::close_gracefully:
                co_await finish(c, true);
                co_return;
            case Next::close:
                break;
        }
        break;
    }
    co_await finish(c, false);
}

}  // namespace quarlet
