/*
 * Serves one accepted TCP connection as a coroutine: it looks at the first bytes, hands an HTTP/2
 * client over to serve_http2, and otherwise reads HTTP/1 requests one after another. For each
 * request the head is parsed, the service is called with a body it can pull from the socket, what
 * it left unread is drained, and the answer is written. One read buffer lives through all rounds,
 * because it may already hold the start of the next request. Whether the connection survives must
 * be settled before the answer's head is written, since the head announces it.
 */
#include "http/http1.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>

#include "http/http2.hpp"
#include "http/date.hpp"
#include "platform/sockets.hpp"

namespace quarlet {
namespace {

using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A client that keeps a connection open without sending a request is
// dropped after this long.
constexpr auto idle_timeout = 120s;
constexpr std::size_t header_limit = 64 * 1024;
// An unread request body up to this size is read and dropped so that the
// connection can carry the next request; a larger one closes it.
constexpr std::uint64_t drain_limit = 256 * 1024;

using Parser = http::request_parser<http::buffer_body>;

// Owned by the serve_http1 coroutine and seen by the stop callback through a weak pointer.
struct ConnectionState {
    explicit ConnectionState(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    // True while the connection waits for a request; only then may the stop callback cancel the
    // stream, as otherwise it would cut off a running exchange.
    bool idle = true;
};

// Hands out the request body piece by piece. It borrows the stream, the buffer and the parser of
// the current round, so neither it nor a returned view may be used after that round; a view is
// also overwritten by the next read.
class Http1Body final : public ByteStream {
public:
    Http1Body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, bool expect_continue)
        : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

    asio::awaitable<std::string_view> next(error_code& ec) override {
        // An empty piece means the end. After a failure the same empty piece comes back with ec
        // untouched, so failed() is what tells a broken body from a finished one.
        if (parser_.is_done() || failed_) co_return std::string_view{};
        // The interim answer is sent only when somebody first asks for the body, and once only; a
        // client that sent the Expect field may be holding the body back until it arrives.
        if (expect_continue_) {
            expect_continue_ = false;
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(stream_, asio::buffer(go_on), asio::redirect_error(use_awaitable, ec));
            if (ec) {
                failed_ = true;
                co_return std::string_view{};
            }
        }
        // The 64 KiB block is allocated on the first read, so a request whose body is already
        // complete never pays for it.
        if (!chunk_) chunk_ = std::make_unique<std::array<char, 65536>>();
        for (;;) {
            auto& body = parser_.get().body();
            body.data = chunk_->data();
            body.size = chunk_->size();
            co_await http::async_read_some(stream_, buffer_, parser_, asio::redirect_error(use_awaitable, ec));
            // Beast reports need_buffer when the block is full, which is ordinary progress here
            // and not a failure.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                failed_ = true;
                co_return std::string_view{};
            }
            // Beast lowers body.size to the room still free: with 65536 offered and 65036 left,
            // 500 bytes arrived.
            const std::size_t got = chunk_->size() - parser_.get().body().size;
            // A read may consume only framing, such as a chunk's size line. Returning an empty
            // piece for that would look like the end of the body, so the loop reads on.
            if (got > 0) co_return std::string_view(chunk_->data(), got);
            if (parser_.is_done()) co_return std::string_view{};
        }
    }

    bool failed() const { return failed_; }

    // Reads and drops what is left of the body, up to `limit` bytes.
    asio::awaitable<bool> drain(std::uint64_t limit) {
        std::uint64_t dropped = 0;
        while (!parser_.is_done() && !failed_) {
            error_code ec;
            const auto piece = co_await next(ec);
            if (ec || piece.empty()) break;
            dropped += piece.size();
            // The limit is checked after a piece has been dropped: with 256 KiB, four full pieces
            // of 64 KiB pass and one more byte gives up. False tells the caller that the
            // connection cannot carry another request.
            if (dropped > limit) co_return false;
        }
        co_return parser_.is_done() && !failed_;
    }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    bool expect_continue_;
    bool failed_ = false;
    std::unique_ptr<std::array<char, 65536>> chunk_;
};

// These fields are taken out of the service's headers because serialize_head writes its own
// according to the chosen framing; a second, differing copy would leave the client unsure where
// the body ends.
bool is_hop_by_hop_response_field(const http::fields::value_type& f) {
    switch (f.name()) {
        case http::field::content_length:
        case http::field::transfer_encoding:
        case http::field::connection:
        case http::field::keep_alive:
            return true;
        default:
            return false;
    }
}

bool status_has_no_body(http::status status) {
    const auto code = static_cast<unsigned>(status);
    return code < 200 || code == 204 || code == 304;
}

// How the client learns where the body ends: there is none, a Content-Length, chunked coding, or
// the closing of the connection.
enum class Framing { none, length, chunked, until_close };

std::string serialize_head(const Response& r, unsigned version, Framing framing, std::uint64_t length, bool keep_alive,
                           bool keep_given_length) {
    std::string head;
    head.reserve(256);
    fmt::format_to(std::back_inserter(head), "HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1,
                   static_cast<unsigned>(r.status), http::obsolete_reason(r.status));
    for (const auto& f : r.headers) {
        if (is_hop_by_hop_response_field(f) && !(keep_given_length && f.name() == http::field::content_length)) continue;
        head += f.name_string();
        head += ": ";
        head += f.value();
        head += "\r\n";
    }
    // A date set by the service, for instance one passed on from upstream, is kept and not
    // doubled.
    if (r.headers.count(http::field::date) == 0) {
        head += "date: ";
        head += current_http_date();
        head += "\r\n";
    }
    if (framing == Framing::length) fmt::format_to(std::back_inserter(head), "content-length: {}\r\n", length);
    if (framing == Framing::chunked) head += "transfer-encoding: chunked\r\n";
    // HTTP/1.1 connections persist unless told otherwise, while HTTP/1.0 ones close unless told
    // otherwise, so only the departure from each default is written.
    if (!keep_alive) {
        head += "connection: close\r\n";
    } else if (version == 10) {
        head += "connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
}

// Sends the range straight from the file descriptor, advancing by what the socket accepted. For
// offset 100 and length 50 the end is 150; if 20 bytes go out, the next step asks for 30 from
// offset 120.
asio::awaitable<void> send_file(tcp::socket& socket, const FileRange& range, error_code& ec) {
    // The native handle is used directly below, so it must itself be non-blocking; otherwise a
    // full send buffer would stall the whole worker thread instead of reporting would_block.
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) co_return;
    std::uint64_t offset = range.offset;
    const std::uint64_t end = range.offset + range.length;
    while (offset < end) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, 1u << 30));
        const auto step = tessel::platform::send_file_part(socket.native_handle(), *range.file, offset, count);
        if (!step) {
            // The file shrank under us, or the peer went away: the announced
            // length can no longer be kept, so the connection must end.
            ec = asio::error::eof;
            co_return;
        }
        offset += step->sent;
        if (step->would_block) {
            co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
        }
    }
}

// Writes the response; `ec` is set when the connection can no longer be used.
asio::awaitable<void> write_response(beast::tcp_stream& stream, const Request& request, Response& r, bool& keep_alive,
                                     error_code& ec) {
    const bool head_only = request.method == http::verb::head || status_has_no_body(r.status);
    auto* stream_body = std::get_if<std::unique_ptr<ByteStream>>(&r.body);
    Framing framing = Framing::length;
    // A stream of unknown size counts as 0 here; the branches below then choose a framing that
    // does not announce this number.
    std::uint64_t length = r.body_size().value_or(0);
    bool keep_given_length = false;
    if (status_has_no_body(r.status)) {
        framing = Framing::none;
        // A 304 may state the length of the representation it stands for, so a Content-Length
        // given by the service stays in its head.
        keep_given_length = r.status == http::status::not_modified;
    } else if (request.method == http::verb::head && !r.has_body() && r.headers.count(http::field::content_length)) {
        // A proxied answer to HEAD announces the length it would have sent.
        framing = Framing::none;
        keep_given_length = true;
    } else if (stream_body && !r.stream_length) {
        // HTTP/1.0 has no chunked coding, so there the end of the body is the end of the
        // connection. keep_alive belongs to the caller and is cleared before the head is built, so
        // that the head says close and the caller's loop ends.
        framing = request.version == 10 ? Framing::until_close : Framing::chunked;
        if (framing == Framing::until_close) keep_alive = false;
    }
    const std::string head = serialize_head(r, request.version, framing, length, keep_alive, keep_given_length);

    auto write = [&](auto buffers) -> asio::awaitable<void> {
        co_await asio::async_write(stream, buffers, asio::redirect_error(use_awaitable, ec));
    };

    if (head_only) {
        co_await write(asio::buffer(head));
        co_return;
    }
    if (auto* text = std::get_if<std::string>(&r.body)) {
        co_await write(std::array{asio::const_buffer(asio::buffer(head)), asio::const_buffer(asio::buffer(*text))});
    } else if (auto* shared = std::get_if<SharedText>(&r.body)) {
        co_await write(std::array{asio::const_buffer(asio::buffer(head)), asio::const_buffer(asio::buffer(**shared))});
    } else if (auto* file = std::get_if<FileRange>(&r.body)) {
        co_await write(asio::buffer(head));
        if (!ec) co_await send_file(stream.socket(), *file, ec);
    } else if (stream_body) {
        // The head leaves together with the first piece: one write for a
        // small proxied answer.
        std::uint64_t sent = 0;
        bool first = true;
        while (!ec) {
            error_code body_ec;
            const std::string_view piece = co_await (*stream_body)->next(body_ec);
            if (body_ec) {
                // The body broke off: the client must not take it as whole.
                if (first) co_await write(asio::buffer(head));
                // Passing the error on makes the caller close without a final chunk or with fewer
                // bytes than announced, which is how the client notices the break.
                ec = body_ec;
                co_return;
            }
            // After the first piece this is an empty buffer, which adds nothing to the gathered
            // write.
            const asio::const_buffer head_part = first ? asio::buffer(head) : asio::const_buffer();
            first = false;
            if (piece.empty()) {
                if (framing == Framing::chunked) {
                    // The zero-sized chunk and the empty trailer end the body. For an empty stream
                    // they go out together with the head.
                    co_await write(std::array{head_part, asio::const_buffer("0\r\n\r\n", 5)});
                } else {
                    co_await write(head_part);
                }
                break;
            }
            sent += piece.size();
            if (framing == Framing::chunked) {
                // Chunk sizes are hexadecimal: a piece of 300 bytes is preceded by "12c". An empty
                // piece must not get here, as its size line would end the body early.
                const std::string size_line = fmt::format("{:x}\r\n", piece.size());
                co_await write(std::array{head_part, asio::const_buffer(asio::buffer(size_line)),
                                          asio::const_buffer(asio::buffer(piece)), asio::const_buffer("\r\n", 2)});
            } else {
                co_await write(std::array{head_part, asio::const_buffer(asio::buffer(piece))});
            }
        }
        if (ec) co_return;
        // A stream that delivered 800 bytes of an announced 1000 leaves the client waiting for the
        // rest, so the connection is given up rather than reused.
        if (framing == Framing::length && sent != length) ec = make_error_code(asio::error::eof);
    } else {
        co_await write(asio::buffer(head));
    }
}

// Answers a head that could not be parsed, when there is no Request to build a response from. A
// write error is dropped because serve_http1 leaves its loop and closes the socket either way.
asio::awaitable<void> write_error_and_close(beast::tcp_stream& stream, http::status status) {
    const std::string text = fmt::format("HTTP/1.1 {} {}\r\ncontent-length: 0\r\nconnection: close\r\ndate: {}\r\n\r\n",
                                         static_cast<unsigned>(status), http::obsolete_reason(status),
                                         current_http_date());
    error_code ec;
    co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
}

// Rebuilds a Beast request for the upgrade handler, since the parsed fields were moved into our
// Request.
http::request<http::empty_body> upgrade_request(const Request& request) {
    http::request<http::empty_body> req;
    if (request.method == http::verb::unknown) {
        req.method_string(request.method_text);
    } else {
        req.method(request.method);
    }
    req.target(request.target);
    req.version(request.version);
    // insert keeps repeated fields as separate lines, where set would leave only the last one.
    for (const auto& f : request.headers) req.insert(f.name_string(), f.value());
    return req;
}

void close_gracefully(beast::tcp_stream& stream) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, beast::flat_buffer buffer, std::shared_ptr<const Service> service,
                                  ConnectionRegistry::Ticket ticket) {
    auto state = std::make_shared<ConnectionState>(std::move(socket));
    beast::tcp_stream& stream = state->stream;
    // Beast reads as much as the buffer holds; most requests fit whole.
    buffer.reserve(8192);
    {
        // Kept out of the call below: GCC 12 mishandles temporaries that
        // live across a co_await in one full expression.
        const auto executor = co_await asio::this_coro::executor;
        // A strong pointer here would keep the socket open for as long as the callback stays
        // registered.
        std::weak_ptr<ConnectionState> weak = state;
        ticket.on_stop(executor, [weak] {
            // Idle connections close at once; busy ones after their exchange.
            if (auto s = weak.lock(); s && s->idle) s->stream.cancel();
        });
    }

    // A client with HTTP/2 prior knowledge opens with the preface; anything
    // else is HTTP/1. The first bytes tell, and stay in the buffer.
    for (;;) {
        const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
        // Its request line and blank line decide; HTTP/2 itself checks the
        // rest and answers a broken preface with its own error.
        const std::string_view line = http2_preface.substr(0, http2_preface.find("SM"));
        // Only the bytes received so far are compared. A lone "P" could begin PRI or POST, so
        // reading goes on; "PO" differs and leaves for HTTP/1. An empty buffer matches trivially
        // and leads to the first read.
        const std::size_t compared = std::min(seen.size(), line.size());
        if (seen.substr(0, compared) != line.substr(0, compared)) break;
        if (seen.size() >= line.size()) {
            co_await serve_http2(stream.release_socket(), std::move(buffer), service, std::move(ticket));
            co_return;
        }
        // The request loop below checks for stopping as well, so this break ends in closing the
        // connection.
        if (ticket.stopping()) break;
        stream.expires_after(idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(8192), asio::as_tuple(use_awaitable));
        stream.expires_never();
        if (ec) {
            close_gracefully(stream);
            co_return;
        }
        buffer.commit(n);
    }

    for (;;) {
        // A Beast parser reads a single message, so each request gets a new one, while the buffer
        // outside the loop keeps bytes read ahead.
        Parser parser;
        parser.header_limit(header_limit);
        // Without this, Beast's default limit for request bodies would fail larger uploads.
        parser.body_limit(boost::none);
        state->idle = true;
        // A stop during the previous exchange found idle false and cancelled nothing, so it has to
        // be noticed here before waiting again.
        if (ticket.stopping()) break;
        // The deadline covers the wait and the reading of the whole head. It is lifted afterwards,
        // so the handler, the body and the answer may take longer.
        stream.expires_after(idle_timeout);
        error_code ec;
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        stream.expires_never();
        state->idle = false;
        if (ec) {
            if (ec == http::error::header_limit) {
                co_await write_error_and_close(stream, http::status::request_header_fields_too_large);
            } else if (ec.category() == make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
                       ec != http::error::partial_message) {
                co_await write_error_and_close(stream, http::status::bad_request);
            }
            break;
        }

        auto& head = parser.get();
        Request request;
        request.method = head.method();
        request.method_text = std::string(head.method_string());
        request.target = std::string(head.target());
        request.version = head.version();
        const bool expect_continue =
            head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue");
        if (parser.content_length()) request.body_length = *parser.content_length();
        // Beast stores the method text and the target along with the fields, so everything needed
        // from the head has to be copied out before this move.
        request.headers = std::move(static_cast<http::fields&>(head));
        Http1Body body(stream, buffer, parser, expect_continue);
        request.body = &body;
        bool keep_alive = parser.keep_alive();

        Response response;
        try {
            response = co_await (*service)(request);
        } catch (const std::exception&) {
            // An exception costs only this exchange; the connection may still be kept for the next
            // request.
            response = empty_response(http::status::internal_server_error);
        }

        if (response.upgrade && response.status == http::status::switching_protocols) {
            state->idle = true;  // no longer ours to stop
            auto handler = std::move(response.upgrade);
            handler(stream.release_socket(), std::move(buffer), upgrade_request(request), std::move(response.headers));
            // The socket now belongs to the handler, so this return skips the closing below.
            co_return;
        }

        // Unread body bytes would otherwise be parsed as the next request. This and the two checks
        // below must come before write_response, which puts the outcome into the Connection field.
        if (!parser.is_done() && !co_await body.drain(drain_limit)) keep_alive = false;
        if (body.failed()) keep_alive = false;
        if (ticket.stopping()) keep_alive = false;

        co_await write_response(stream, request, response, keep_alive, ec);
        if (ec || !keep_alive) break;
    }
    close_gracefully(stream);
}

}  // namespace quarlet
