// HTTP/2 over cleartext TCP with prior knowledge. libnghttp2 does the
// framing, HPACK, stream states and flow control; this file only moves bytes
// between it and the socket and turns streams into requests for the service.
//
// Everything of one connection runs on one worker thread, so the session,
// its streams and the nghttp2 callbacks need no locks.
//
// Each stream's work (the service, then a streamed body) is one task. It is
// cancelled when the peer resets the stream or the connection ends, and the
// stream counts against the stream limit until that task has ended, so a
// peer that opens and resets streams cannot pile up work.
//
// A peer that keeps its flow-control window shut takes nothing of an
// answer, as a client that does not read does, and is let go after the same
// time: nothing is written meanwhile, so no write's time limit would see it.

#include "protocols/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "http/date.hpp"
#include "http/framing.hpp"
#include "net/arrival_order.hpp"
#include "net/limits.hpp"
#include "net/tasks.hpp"
#include "net/wakeup.hpp"
#include "support/log.hpp"

namespace quarlet {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t max_concurrent_streams = 128;
// Request bodies may run this far ahead of the service reading them.
constexpr std::int32_t stream_window = 1 << 20;
// A streamed response body is read this far ahead of the client.
constexpr std::size_t stream_buffer_limit = 256 * 1024;
constexpr std::size_t write_batch = 64 * 1024;
// What a header field costs against the header list limit (RFC 9113,
// section 6.5.2): its name, its value and 32 bytes.
constexpr std::size_t header_field_overhead = 32;
// Header lists over the limit are answered 431, but each may cost far more
// to decode than to send (a few bytes that name a large field again and
// again). The one that makes this many on a connection ends it, before it
// is decoded further.
constexpr std::size_t oversized_header_lists_per_connection = 3;

class Session;

// A request body arriving in DATA frames. What the service has read is given
// back to the peer as flow-control window, so a slow reader slows the sender.
class StreamBody final : public ByteStream {
public:
    StreamBody(Session& session, std::int32_t id, const asio::any_io_executor& ex)
        : session_(session), id_(id), arrived_(ex) {}

    asio::awaitable<tessel::Result<std::string_view>> next() override;

    void push(const std::uint8_t* data, std::size_t size) {
        pending_.emplace_back(reinterpret_cast<const char*>(data), size);
        unconsumed_ += size;
        arrived_.notify();
    }
    void finish() {
        ended_ = true;
        arrived_.notify();
    }
    // The stream is gone: what is still read no longer counts for its window
    // (the connection's share was given back at the close).
    void close() {
        closed_ = true;
        if (!ended_) failed_ = true;
        arrived_.notify();
    }
    std::size_t unconsumed() const { return unconsumed_; }

private:
    Session& session_;
    std::int32_t id_;
    Wakeup arrived_;
    std::deque<std::string> pending_;
    std::string current_;
    std::size_t unconsumed_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    bool closed_ = false;
};

struct Stream {
    Stream(Session& session, std::int32_t id, const asio::any_io_executor& ex)
        : id(id), body(session, id, ex), space(ex) {}

    std::int32_t id;
    Request request;
    std::string authority;
    StreamBody body;
    // What the request's fields cost so far against the header list limit;
    // beyond it they are no longer kept and the request is refused.
    std::size_t header_list_size = 0;
    bool header_list_too_large = false;

    bool closed = false;       // nghttp2 is done with the stream
    bool working = false;      // its task runs
    bool counted = false;      // it takes one of the session's stream places
    asio::cancellation_signal cancel;  // ends its task

    // The response body and where its sending stands.
    Response response;
    std::string_view memory;  // a body held in memory
    std::uint64_t file_offset = 0;
    std::uint64_t file_remaining = 0;
    std::deque<std::string> queued;  // pieces of a streamed body
    std::size_t queued_front_offset = 0;
    std::size_t queued_bytes = 0;
    bool stream_done = false;
    bool stream_failed = false;
    Wakeup space;
    // Whether DATA of the answer is still to be sent, and when the body
    // last moved (a piece produced or sent).
    bool sending = false;
    Clock::time_point last_progress{};
    bool stalled = false;  // reset because the peer's window stayed shut
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<const Service> service)
        : stream_(std::move(socket)),
          service_(std::move(service)),
          wake_writer_(stream_.get_executor()),
          work_ended_(stream_.get_executor()),
          idle_timer_(stream_.get_executor()) {}

    ~Session() {
        if (h2_ != nullptr) nghttp2_session_del(h2_);
    }

    asio::awaitable<void> run(beast::flat_buffer already_read, ConnectionRegistry::Ticket ticket);

    void consume(std::int32_t id, std::size_t size) {
        if (h2_ == nullptr || finished_) return;
        nghttp2_session_consume(h2_, id, size);
        wake_writer_.notify();
    }

private:
    bool setup();
    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();
    asio::awaitable<void> watch_time();
    void end_stalled_streams();
    bool held_by_window(const Stream& stream) const;
    bool feed(const char* data, std::size_t size);
    bool feed_whole_frame_headers(const char* data, std::size_t size);
    void stop_gracefully();
    void close_now();
    void end_reading_if_idle();
    void release_place(Stream& stream);

    static asio::awaitable<void> work(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream);
    static asio::awaitable<void> produce(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream);
    void start_work(const std::shared_ptr<Stream>& stream);
    void submit_response(const std::shared_ptr<Stream>& stream);

    // nghttp2 callbacks.
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                                  std::size_t len, void* user);
    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user);
    static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user);

    std::shared_ptr<Stream> find(std::int32_t id) {
        const auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    beast::tcp_stream stream_;
    std::shared_ptr<const Service> service_;
    nghttp2_session* h2_ = nullptr;
    Wakeup wake_writer_;
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
    // Streams that are open or whose task still runs: the stream limit.
    std::size_t places_taken_ = 0;
    Wakeup work_ended_;
    asio::steady_timer idle_timer_;
    // When a stream last began or ended: frames outside streams (a PING,
    // SETTINGS) do not keep an idle connection.
    Clock::time_point last_activity_ = Clock::now();
    // Bytes given to nghttp2 so far, where the next frame header begins
    // (after the connection preface), and the start of one that has not
    // come whole.
    std::uint64_t fed_ = 0;
    std::uint64_t next_frame_header_ = http2_preface.size();
    std::string held_;
    bool reading_done_ = false;
    bool stopping_ = false;
    bool finished_ = false;  // the socket is gone; submissions are dropped
    std::size_t oversized_header_lists_ = 0;
    bool too_costly_ = false;  // the peer has sent one oversized header list too many
};

asio::awaitable<tessel::Result<std::string_view>> StreamBody::next() {
    for (;;) {
        if (!pending_.empty()) {
            current_ = std::move(pending_.front());
            pending_.pop_front();
            if (!closed_) {
                unconsumed_ -= current_.size();
                session_.consume(id_, current_.size());
            }
            co_return std::string_view(current_);
        }
        if (failed_) co_return tessel::Error("the stream was reset before its body arrived");
        if (ended_) co_return std::string_view{};
        const bool arrived = co_await arrived_.wait_for(limits::inactivity);
        if (!arrived) {
            failed_ = true;
            co_return tessel::Error("the rest of the request body did not arrive in time");
        }
    }
}

bool Session::setup() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    // Window updates follow what the service has read, not what arrived.
    nghttp2_option_set_no_auto_window_update(options, 1);
    const int rv = nghttp2_session_server_new2(&h2_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(framing::max_header_list)},
    };
    if (nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    // Let the whole connection carry as much as its streams together may.
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, 16 * stream_window);
    return true;
}

asio::awaitable<void> Session::run(beast::flat_buffer already_read, ConnectionRegistry::Ticket ticket) {
    if (!setup()) co_return;
    const auto executor = co_await asio::this_coro::executor;
    std::weak_ptr<Session> weak = shared_from_this();
    ticket.on_stop(
        executor, stream_.socket().native_handle(),
        [weak] {
            if (auto self = weak.lock()) self->stop_gracefully();
        },
        [weak] {
            if (auto self = weak.lock()) self->close_now();
        });
    const auto first = already_read.data();
    if (!feed_whole_frame_headers(static_cast<const char*>(first.data()), first.size())) reading_done_ = true;
    if (reading_done_) {
        co_await write_loop();
    } else {
        co_await (read_loop() && write_loop() && watch_time());
    }
    finished_ = true;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
    // The connection has ended: so has the work of every stream, and the
    // connection counts as open until the last task has seen it.
    const auto streams = std::move(streams_);
    streams_.clear();
    for (const auto& [id, stream] : streams) {
        stream->closed = true;
        stream->body.close();
        stream->space.notify();
        if (stream->working) stream->cancel.emit(asio::cancellation_type::terminal);
        release_place(*stream);
    }
    while (places_taken_ > 0) co_await work_ended_.wait();
}

void Session::release_place(Stream& stream) {
    if (!stream.counted || !stream.closed || stream.working) return;
    stream.counted = false;
    --places_taken_;
    last_activity_ = Clock::now();
    if (places_taken_ == 0) work_ended_.notify();
}

bool Session::feed_whole_frame_headers(const char* data, std::size_t size) {
    // nghttp2 counts a CONTINUATION frame twice when its 9-byte frame header
    // comes in two pieces, and would then refuse a header block of as many
    // frames as it takes, depending on how the bytes happened to be read.
    // So the start of a frame header that has not come whole is held back
    // until the rest is there.
    std::string joined;
    if (!held_.empty()) {
        joined = std::move(held_);
        held_.clear();
        joined.append(data, size);
        data = joined.data();
        size = joined.size();
    }
    constexpr std::size_t frame_header = 9;
    const std::uint64_t end = fed_ + size;
    while (next_frame_header_ + frame_header <= end) {
        const auto* h = reinterpret_cast<const unsigned char*>(data + (next_frame_header_ - fed_));
        const std::uint64_t length = (std::uint64_t{h[0]} << 16) | (std::uint64_t{h[1]} << 8) | h[2];
        next_frame_header_ += frame_header + length;
    }
    std::size_t given = size;
    if (next_frame_header_ < end) {
        given = static_cast<std::size_t>(next_frame_header_ - fed_);
        held_.assign(data + given, size - given);
    }
    fed_ += given;
    return given == 0 || feed(data, given);
}

bool Session::feed(const char* data, std::size_t size) {
    const ssize_t rv = nghttp2_session_mem_recv(h2_, reinterpret_cast<const std::uint8_t*>(data), size);
    if (rv < 0) {
        // A broken preface or a connection error: nghttp2 has queued a GOAWAY
        // where it could; make sure the peer hears why, then end.
        const std::uint32_t code =
            rv == NGHTTP2_ERR_FLOODED || too_costly_ ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR;
        nghttp2_session_terminate_session(h2_, code);
        wake_writer_.notify();
        return false;
    }
    wake_writer_.notify();
    return true;
}

asio::awaitable<void> Session::read_loop() {
    std::array<char, 16384> buffer{};
    while (!reading_done_) {
        if (nghttp2_session_want_read(h2_) == 0) break;
        // Reads have no time limit of their own: the idle watch ends a
        // connection that has nothing open.
        stream_.expires_never();
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer), nothrow);
        if (ec) break;
        if (!feed_whole_frame_headers(buffer.data(), n)) break;
    }
    reading_done_ = true;
    wake_writer_.notify();
}

asio::awaitable<void> Session::write_loop() {
    std::string out;
    for (;;) {
        out.clear();
        while (out.size() < write_batch) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(h2_, &data);
            if (n <= 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!out.empty()) {
            // A client that takes nothing for this long has the connection closed.
            stream_.expires_after(limits::inactivity);
            auto [ec, written] = co_await asio::async_write(stream_, asio::buffer(out), nothrow);
            if (ec) break;
            continue;
        }
        const bool more = nghttp2_session_want_read(h2_) != 0 || nghttp2_session_want_write(h2_) != 0;
        if (!more || reading_done_) break;
        co_await wake_writer_.wait();
    }
    // Nothing more will be written: let a reader still waiting go.
    reading_done_ = true;
    error_code ignored;
    stream_.socket().cancel(ignored);
    idle_timer_.cancel();
}

asio::awaitable<void> Session::watch_time() {
    while (!reading_done_) {
        auto deadline = places_taken_ == 0 ? last_activity_ + limits::idle : Clock::now() + limits::idle;
        for (const auto& [id, stream] : streams_) {
            if (stream->sending && !stream->stalled) {
                deadline = std::min(deadline, stream->last_progress + limits::inactivity);
            }
        }
        idle_timer_.expires_at(deadline);
        co_await idle_timer_.async_wait(nothrow);
        if (reading_done_) break;
        // The HTTP/1 idle rule: no stream for the idle limit ends the
        // connection as the stop does.
        if (places_taken_ == 0 && Clock::now() >= last_activity_ + limits::idle) {
            stop_gracefully();
            break;
        }
        end_stalled_streams();
    }
}

bool Session::held_by_window(const Stream& stream) const {
    if (!stream.sending || stream.closed) return false;
    // A streamed body with nothing to send waits for its producer, which
    // has time limits of its own.
    if (std::holds_alternative<std::unique_ptr<ByteStream>>(stream.response.body) && stream.queued_bytes == 0 &&
        !stream.stream_done && !stream.stream_failed) {
        return false;
    }
    return nghttp2_session_get_stream_remote_window_size(h2_, stream.id) <= 0 ||
           nghttp2_session_get_remote_window_size(h2_) <= 0;
}

void Session::end_stalled_streams() {
    const auto now = Clock::now();
    bool any_stalled = false;
    bool all_stalled = true;
    for (auto& [id, stream] : streams_) {
        if (stream->stalled) continue;
        if (stream->sending && now >= stream->last_progress + limits::inactivity) {
            if (held_by_window(*stream)) {
                // The stream is closed once the reset has gone out, and its
                // file with it.
                stream->stalled = true;
                any_stalled = true;
                nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
                continue;
            }
            // Held up by something else: its own limits apply.
            stream->last_progress = now;
        }
        all_stalled = false;
    }
    if (!any_stalled) return;
    log::event(log::Level::debug, "webserver::serve", "HTTP/2 streams reset: the peer's window stayed shut");
    wake_writer_.notify();
    // Nothing is left that moves: the connection ends as an idle one does.
    if (all_stalled) stop_gracefully();
}

void Session::stop_gracefully() {
    if (stopping_ || finished_) return;
    stopping_ = true;
    nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    wake_writer_.notify();
    end_reading_if_idle();
}

void Session::close_now() {
    if (finished_) return;
    reading_done_ = true;
    error_code ignored;
    stream_.socket().close(ignored);
    wake_writer_.notify();
    idle_timer_.cancel();
}

void Session::end_reading_if_idle() {
    if (!stopping_ || !streams_.empty()) return;
    // The GOAWAY goes out first; then the writer ends and cancels the read.
    reading_done_ = true;
    wake_writer_.notify();
}

int Session::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const std::int32_t id = frame->hd.stream_id;
    if (self.places_taken_ >= max_concurrent_streams) {
        // Reset streams whose work has not ended yet still count.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        return 0;
    }
    auto stream = std::make_shared<Stream>(self, id, self.stream_.get_executor());
    stream->request.version = 20;
    stream->request.http2 = true;
    stream->request.body = &stream->body;
    stream->request.arrival = arrival_order::mark();
    stream->counted = true;
    ++self.places_taken_;
    self.last_activity_ = Clock::now();
    self.streams_[id] = std::move(stream);
    return 0;
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& self = *static_cast<Session*>(user);
    auto stream = self.find(frame->hd.stream_id);
    if (!stream || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not used
    if (stream->header_list_too_large) return 0;
    stream->header_list_size += namelen + valuelen + header_field_overhead;
    if (stream->header_list_size > framing::max_header_list) {
        // Nothing more of this list is kept: a small block of compressed
        // fields can expand to far more than it costs to send.
        stream->header_list_too_large = true;
        stream->request.headers = {};
        if (++self.oversized_header_lists_ >= oversized_header_lists_per_connection) {
            self.too_costly_ = true;
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    Request& r = stream->request;
    if (n == ":method") {
        r.method_text = v;
        r.method = http::string_to_verb(v);
    } else if (n == ":path") {
        r.target = v;
    } else if (n == ":authority") {
        stream->authority = v;
    } else if (n.starts_with(':')) {
        // :scheme and others carry nothing the services use.
    } else if (n == "cookie" && r.headers.count(http::field::cookie) != 0) {
        // Split cookie fields become one again for HTTP/1 services.
        std::string joined(r.headers[http::field::cookie]);
        joined += "; ";
        joined += v;
        r.headers.set(http::field::cookie, joined);
    } else {
        r.headers.insert(n, v);
    }
    return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Session*>(user);
    auto stream = self.find(frame->hd.stream_id);
    if (!stream) return 0;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (end_stream) stream->body.finish();
        if (stream->header_list_too_large) {
            stream->response = empty_response(http::status::request_header_fields_too_large);
            self.submit_response(stream);
            return 0;
        }
        Request& r = stream->request;
        if (r.target.empty()) r.target = stream->authority;  // CONNECT names only an authority
        if (!stream->authority.empty() && r.headers.count(http::field::host) == 0) {
            r.headers.set(http::field::host, stream->authority);
        }
        if (const auto length = r.headers[http::field::content_length]; !length.empty()) {
            std::uint64_t n = 0;
            const auto parsed = std::from_chars(length.data(), length.data() + length.size(), n);
            if (parsed.ec == std::errc() && parsed.ptr == length.data() + length.size()) r.body_length = n;
        }
        self.start_work(stream);
    } else if (end_stream && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
        stream->body.finish();
    }
    return 0;
}

int Session::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                std::size_t len, void* user) {
    auto& self = *static_cast<Session*>(user);
    if (auto stream = self.find(id); stream && !stream->closed) {
        stream->body.push(data, len);
    } else {
        nghttp2_session_consume(session, id, len);
    }
    return 0;
}

int Session::on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user) {
    auto& self = *static_cast<Session*>(user);
    const auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    auto stream = it->second;
    self.streams_.erase(it);
    stream->closed = true;
    // Data that arrived but was never read still counts against the window
    // of the whole connection.
    if (const std::size_t left = stream->body.unconsumed(); left > 0) nghttp2_session_consume_connection(session, left);
    stream->body.close();
    stream->space.notify();
    // Reset (or answered while its task still produces): the work ends.
    if (stream->working) stream->cancel.emit(asio::cancellation_type::terminal);
    self.release_place(*stream);
    self.end_reading_if_idle();
    return 0;
}

void Session::start_work(const std::shared_ptr<Stream>& stream) {
    stream->working = true;
    spawn_task(stream_.get_executor(), work(shared_from_this(), stream), "HTTP/2 stream", stream->cancel.slot(), stream);
}

asio::awaitable<void> Session::work(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream) {
    struct EndOfWork {
        Session& session;
        Stream& stream;
        ~EndOfWork() {
            stream.working = false;
            session.release_place(stream);
        }
    } end_of_work{*self, *stream};

    Response response = co_await answer_request(*self->service_, stream->request);
    if (stream->closed || self->finished_) co_return;
    stream->response = std::move(response);
    self->submit_response(stream);
    if (std::holds_alternative<std::unique_ptr<ByteStream>>(stream->response.body) && !stream->closed) {
        co_await produce(self, stream);
    }
}

void Session::submit_response(const std::shared_ptr<Stream>& stream) {
    Response& r = stream->response;
    r.open_fields();
    if (r.status == http::status::switching_protocols) r = empty_response(http::status::internal_server_error);
    const bool head = stream->request.method == http::verb::head;
    const bool bodyless = head || framing::status_has_no_body(r.status);

    std::vector<std::string> owned;  // lower-cased names
    owned.reserve(std::distance(r.headers.begin(), r.headers.end()) + 3);
    std::vector<nghttp2_nv> nva;
    const auto add = [&](std::string_view name, std::string_view value) {
        nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                 value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    const std::string status = std::to_string(static_cast<unsigned>(r.status));
    add(":status", status);
    for (const auto& f : r.headers) {
        if (framing::written_by_connection(f, bodyless && !r.has_body())) continue;
        std::string name(f.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        owned.push_back(std::move(name));
        add(owned.back(), f.value());
    }
    const std::string date(current_http_date());
    if (r.headers.count(http::field::date) == 0) add("date", date);
    std::string length;
    if (const auto size = r.body_size();
        size && !framing::status_has_no_body(r.status) && !(head && r.headers.count(http::field::content_length))) {
        length = std::to_string(*size);
        add("content-length", length);
    }

    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = read_body;
    const bool has_provider = !bodyless && r.has_body();
    if (has_provider) {
        stream->sending = true;
        stream->last_progress = Clock::now();
        if (auto* text = std::get_if<std::string>(&r.body)) {
            stream->memory = *text;
        } else if (auto* shared = std::get_if<SharedText>(&r.body)) {
            stream->memory = **shared;
        } else if (auto* file = std::get_if<FileRange>(&r.body)) {
            stream->file_offset = file->offset;
            stream->file_remaining = file->length;
        }
    } else if (std::holds_alternative<std::unique_ptr<ByteStream>>(r.body)) {
        r.body = std::monostate{};  // not sent: nothing to produce
    }
    if (nghttp2_submit_response(h2_, stream->id, nva.data(), nva.size(), has_provider ? &provider : nullptr) != 0) {
        nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
    }
    wake_writer_.notify();
}

asio::awaitable<void> Session::produce(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream) {
    auto& body = *std::get<std::unique_ptr<ByteStream>>(stream->response.body);
    for (;;) {
        while (stream->queued_bytes >= stream_buffer_limit && !stream->closed) co_await stream->space.wait();
        if (stream->closed || self->finished_) co_return;
        const auto piece = co_await body.next();
        if (stream->closed || self->finished_) co_return;
        if (!piece) {
            stream->stream_failed = true;
        } else if (piece->empty()) {
            stream->stream_done = true;
        } else {
            stream->queued.emplace_back(*piece);
            stream->queued_bytes += piece->size();
        }
        stream->last_progress = Clock::now();
        nghttp2_session_resume_data(self->h2_, stream->id);
        self->wake_writer_.notify();
        if (!piece || piece->empty()) co_return;
    }
}

// What read_body hands nghttp2: the body has moved.
ssize_t sent(Stream& stream, std::size_t n, std::uint32_t flags) {
    stream.last_progress = Clock::now();
    if ((flags & NGHTTP2_DATA_FLAG_EOF) != 0) stream.sending = false;
    return static_cast<ssize_t>(n);
}

ssize_t Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    Response& r = stream.response;
    if (std::holds_alternative<std::string>(r.body) || std::holds_alternative<SharedText>(r.body)) {
        const std::size_t n = std::min(length, stream.memory.size());
        std::memcpy(buf, stream.memory.data(), n);
        stream.memory.remove_prefix(n);
        if (stream.memory.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return sent(stream, n, *flags);
    }
    if (auto* file = std::get_if<FileRange>(&r.body)) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, stream.file_remaining));
        const auto n = file->file->read_at(stream.file_offset, std::span(reinterpret_cast<char*>(buf), want));
        // A file that shrank can no longer fill the announced length.
        if (!n || (*n == 0 && want > 0)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        stream.file_offset += *n;
        stream.file_remaining -= *n;
        if (stream.file_remaining == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return sent(stream, *n, *flags);
    }
    // A streamed body: hand over what the producer has queued.
    std::size_t copied = 0;
    while (copied < length && !stream.queued.empty()) {
        const std::string& front = stream.queued.front();
        const std::size_t n = std::min(length - copied, front.size() - stream.queued_front_offset);
        std::memcpy(buf + copied, front.data() + stream.queued_front_offset, n);
        copied += n;
        stream.queued_front_offset += n;
        stream.queued_bytes -= n;
        if (stream.queued_front_offset == front.size()) {
            stream.queued.pop_front();
            stream.queued_front_offset = 0;
        }
    }
    if (stream.queued_bytes < stream_buffer_limit) stream.space.notify();
    if (copied > 0) {
        if (stream.queued.empty() && stream.stream_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return sent(stream, copied, *flags);
    }
    if (stream.stream_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (stream.stream_done) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return sent(stream, 0, *flags);
    }
    return NGHTTP2_ERR_DEFERRED;
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, beast::flat_buffer already_read,
                                  std::shared_ptr<const Service> service, ConnectionRegistry::Ticket ticket) {
    auto session = std::make_shared<Session>(std::move(socket), std::move(service));
    co_await session->run(std::move(already_read), std::move(ticket));
}

}  // namespace quarlet
