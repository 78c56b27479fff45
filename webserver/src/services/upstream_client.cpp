#include "services/upstream_client.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <unordered_map>
#include <variant>
#include <vector>

#include "net/limits.hpp"
#include "net/sockets.hpp"
#include "platform/sockets.hpp"
#include "support/log.hpp"

namespace quarlet {
namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t body_piece_size = 64 * 1024;
constexpr std::uint32_t max_answer_head = 64 * 1024;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using AnswerParser = http::response_parser<http::buffer_body>;

struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : stream(std::in_place_type<PlainStream>, ex) {
        reserve_buffer();
    }
    Connection(const asio::any_io_executor& ex, ssl::context& tls) : stream(std::in_place_type<TlsStream>, ex, tls) {
        reserve_buffer();
    }
    // Beast reads as much as the buffer holds: a small answer should arrive
    // whole in one read.
    void reserve_buffer() { buffer.reserve(16 * 1024); }

    beast::tcp_stream& tcp() {
        return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, stream);
    }

    // An idle connection is usable while it has nothing to read: a readable
    // one was closed by the peer (or holds bytes nobody asked for).
    bool quiet() { return tessel::platform::peek_peer(tcp().socket().native_handle()) == tessel::platform::PeerState::quiet; }

    std::variant<PlainStream, TlsStream> stream;
    beast::flat_buffer buffer;
    Clock::time_point idle_since;
};

// Idle connections of one client on one execution context; touched only by
// the thread running that context.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    Pool(const asio::any_io_executor& ex, const ClientOptions& options)
        : timer_(ex), idle_timeout_(options.idle_timeout), max_idle_(options.max_idle_per_worker) {}

    std::unique_ptr<Connection> take() {
        const auto now = Clock::now();
        while (!idle_.empty()) {
            auto conn = std::move(idle_.back());  // the most recent one is the likeliest to be alive
            idle_.pop_back();
            if (now - conn->idle_since >= idle_timeout_) {
                idle_.clear();  // the others are older still
                break;
            }
            // One the upstream has closed meanwhile is seen here, before any
            // of a request is written to it.
            if (conn->quiet()) return conn;
        }
        return nullptr;
    }

    void put(std::unique_ptr<Connection> conn) {
        if (max_idle_ == 0 || idle_timeout_ <= Clock::duration::zero()) return;
        if (idle_.size() >= max_idle_) idle_.erase(idle_.begin());
        conn->idle_since = Clock::now();
        idle_.push_back(std::move(conn));
        arm();
    }

private:
    // One timer closes expired connections, so they do not hold their
    // sockets until the next request.
    void arm() {
        if (armed_ || idle_.empty()) return;
        armed_ = true;
        timer_.expires_at(idle_.front()->idle_since + idle_timeout_);
        timer_.async_wait([weak = weak_from_this()](error_code) {
            if (const auto self = weak.lock()) {
                self->armed_ = false;
                self->reap();
            }
        });
    }

    void reap() {
        const auto now = Clock::now();
        std::size_t expired = 0;
        while (expired < idle_.size() && now - idle_[expired]->idle_since >= idle_timeout_) ++expired;
        idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(expired));
        arm();
    }

    std::vector<std::unique_ptr<Connection>> idle_;  // oldest first
    asio::steady_timer timer_;
    bool armed_ = false;
    Clock::duration idle_timeout_;
    std::size_t max_idle_;
};

// The pools of every client on one execution context. Living in the context
// makes the pooled sockets go before the context does, whichever of the
// client and the context is destroyed first.
class PoolService : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit PoolService(asio::execution_context& context) : asio::execution_context::service(context) {}
    std::shared_ptr<Pool>& slot(std::uint64_t client) { return pools_[client]; }

private:
    void shutdown() override { pools_.clear(); }
    std::unordered_map<std::uint64_t, std::shared_ptr<Pool>> pools_;
};
asio::execution_context::id PoolService::id;

std::atomic<std::uint64_t> next_client_id{1};

// Back to the pool when the upstream allows another exchange and nothing
// unasked is waiting; closed (by destruction) otherwise.
void release(const std::weak_ptr<Pool>& pool, std::unique_ptr<Connection> conn, bool keep_alive) {
    if (!keep_alive || conn->buffer.size() != 0) return;
    if (const auto p = pool.lock()) p->put(std::move(conn));
}

// The answer's body, read from the connection piece by piece.
class AnswerBody final : public ByteStream {
public:
    AnswerBody(std::weak_ptr<Pool> pool, std::unique_ptr<Connection> conn, std::unique_ptr<AnswerParser> parser)
        : pool_(std::move(pool)),
          conn_(std::move(conn)),
          parser_(std::move(parser)),
          piece_size_(piece_size_for(parser_->content_length())),
          piece_(std::make_unique_for_overwrite<char[]>(piece_size_)) {}

    asio::awaitable<tessel::Result<std::string_view>> next() override {
        // A null connection: the body ended, failed, or went back to the pool.
        while (conn_) {
            auto& body = parser_->get().body();
            body.data = piece_.get();
            body.size = piece_size_;
            // An upstream that sends nothing more for this long has broken off.
            conn_->tcp().expires_after(limits::inactivity);
            const auto [read_ec, n] = co_await std::visit(
                [&](auto& s) { return http::async_read_some(s, conn_->buffer, *parser_, nothrow); }, conn_->stream);
            conn_->tcp().expires_never();
            const std::size_t got = piece_size_ - body.size;
            if (read_ec && read_ec != http::error::need_buffer) {
                conn_.reset();
                co_return tessel::Error(read_ec.message());
            }
            // The piece lives in this stream, so the connection may serve
            // another request before the caller is done with it.
            if (parser_->is_done()) release(pool_, std::move(conn_), parser_->keep_alive());
            if (got > 0) co_return std::string_view(piece_.get(), got);
        }
        co_return std::string_view{};
    }

private:
    std::weak_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
    std::unique_ptr<AnswerParser> parser_;
    std::size_t piece_size_;
    std::unique_ptr<char[]> piece_;

    // A small body needs no large piece.
    static std::size_t piece_size_for(boost::optional<std::uint64_t> length) {
        if (!length) return body_piece_size;
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(*length, 1, body_piece_size));
    }
};

// Host name (or address) check of the server certificate that leaves the
// reason in the verify result, so that the failure's text names it.
struct VerifyHost {
    ssl::host_name_verification check;
    bool is_address;

    bool operator()(bool preverified, ssl::verify_context& ctx) const {
        if (check(preverified, ctx)) return true;
        X509_STORE_CTX* store = ctx.native_handle();
        if (preverified && X509_STORE_CTX_get_error_depth(store) == 0) {
            X509_STORE_CTX_set_error(store, is_address ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
        }
        return false;
    }
};

std::string handshake_failure(const error_code& ec, TlsStream& tls) {
    const long verify = SSL_get_verify_result(tls.native_handle());
    if (verify != X509_V_OK) return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
    return ec.message();
}

struct Outgoing {
    http::request_header<> head;
    ByteStream& body;
    std::optional<std::uint64_t> length;  // sent as Content-Length
    bool chunked = false;
    // Taken ahead to learn whether a body of unknown length is empty.
    std::string_view first_piece;
};

struct Progress {
    bool request_written = false;  // some of the request may have reached the upstream
    bool body_taken = false;       // the request body cannot be sent again
    bool answer_started = false;
    bool closed_by_upstream = false;  // the failure was the connection closing or being reset
};

bool is_close(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// Writes the request and reads the head of the final answer into `parser`.
// Every write and read has the inactivity limit.
template <class Stream>
asio::awaitable<tessel::Status> exchange(Stream& stream, Connection& conn, const Outgoing& out, Progress& progress,
                                         std::unique_ptr<AnswerParser>& parser) {
    auto& tcp = conn.tcp();
    const auto failed = [&](const error_code& ec, std::string text) {
        tcp.expires_never();
        progress.closed_by_upstream = is_close(ec);
        return tessel::Status(tessel::Error(std::move(text)));
    };
    http::request<http::buffer_body> request{http::request_header<>(out.head)};
    if (out.length) request.content_length(*out.length);
    if (out.chunked) request.chunked(true);
    auto& body = request.body();
    body.data = nullptr;
    body.size = 0;
    body.more = out.chunked || out.length.value_or(0) > 0;
    http::request_serializer<http::buffer_body> serializer(request);

    if (!body.more) {
        tcp.expires_after(limits::inactivity);
        const auto [ec, n] = co_await http::async_write(stream, serializer, nothrow);
        if (n > 0) progress.request_written = true;
        if (ec) co_return failed(ec, ec.message());
    } else {
        tcp.expires_after(limits::inactivity);
        const auto [head_ec, head_n] = co_await http::async_write_header(stream, serializer, nothrow);
        if (head_n > 0) progress.request_written = true;
        if (head_ec) co_return failed(head_ec, head_ec.message());
        std::uint64_t sent = 0;
        std::string_view piece = out.first_piece;
        for (;;) {
            if (piece.empty()) {
                // The client's side has its own limits while its body comes.
                tcp.expires_never();
                const auto next = co_await out.body.next();
                if (!next) co_return failed({}, "request body: " + next.error().message);
                if (next->empty()) break;
                piece = *next;
                progress.body_taken = true;
            }
            sent += piece.size();
            if (out.length && sent > *out.length) co_return failed({}, "request body longer than its Content-Length");
            body.data = const_cast<char*>(piece.data());
            body.size = piece.size();
            body.more = true;
            tcp.expires_after(limits::inactivity);
            const auto [ec, n] = co_await http::async_write(stream, serializer, nothrow);
            if (ec && ec != http::error::need_buffer) co_return failed(ec, ec.message());
            piece = {};
        }
        if (out.length && sent != *out.length) co_return failed({}, "request body shorter than its Content-Length");
        body.data = nullptr;
        body.size = 0;
        body.more = false;
        tcp.expires_after(limits::inactivity);
        if (const auto [ec, n] = co_await http::async_write(stream, serializer, nothrow); ec) {
            co_return failed(ec, ec.message());
        }
    }

    for (;;) {
        parser = std::make_unique<AnswerParser>();
        parser->header_limit(max_answer_head);
        parser->body_limit(boost::none);
        if (out.head.method() == http::verb::head) parser->skip(true);
        // An upstream that has said nothing for this long will not answer.
        tcp.expires_after(limits::inactivity);
        const auto [ec, n] = co_await http::async_read_header(stream, conn.buffer, *parser, nothrow);
        if (parser->got_some() || conn.buffer.size() != 0) progress.answer_started = true;
        if (ec == http::error::end_of_stream) co_return failed(ec, "connection closed before an answer arrived");
        if (ec) co_return failed(ec, ec.message());
        const unsigned status = parser->get().result_int();
        // No Upgrade is ever forwarded.
        if (status == 101) co_return failed({}, "unexpected 101 Switching Protocols");
        if (status / 100 != 1) break;
        // An interim answer; the final one follows.
    }
    tcp.expires_never();
    co_return tessel::success();
}

// Methods a client may send again without changing what they do (RFC 9110,
// section 9.2.2).
bool idempotent(http::verb method) {
    switch (method) {
        case http::verb::get:
        case http::verb::head:
        case http::verb::options:
        case http::verb::trace:
        case http::verb::put:
        case http::verb::delete_:
            return true;
        default:
            return false;
    }
}

// Tries the addresses in order until one takes the connection, within the
// time limit already set on `stream`, as asio's range connect does; but each
// on a socket of the server's own making (closed on exec, net/sockets.hpp).
// Fails with the last address's error.
asio::awaitable<tessel::Status> connect_in_turn(beast::tcp_stream& stream, std::vector<tcp::endpoint> endpoints) {
    std::string last = error_code(asio::error::not_found).message();
    for (const auto& endpoint : endpoints) {
        error_code ignored;
        stream.socket().close(ignored);
        if (auto opened = open_socket(stream.socket(), endpoint.protocol()); !opened) {
            last = opened.error().message;
            continue;
        }
        const auto [ec] = co_await stream.async_connect(endpoint, nothrow);
        if (!ec) co_return tessel::success();
        last = ec.message();
        // Out of time, or the request has gone: no other address is tried.
        if (ec == beast::error::timeout || ec == asio::error::operation_aborted) break;
    }
    co_return tessel::Error(last);
}

}  // namespace

struct UpstreamClient::Impl {
    std::uint64_t id = next_client_id.fetch_add(1, std::memory_order_relaxed);
    ClientOptions options;
    std::shared_ptr<ssl::context> tls;  // https only

    std::shared_ptr<Pool> pool_for(const asio::any_io_executor& executor) {
        auto& context = asio::query(executor, asio::execution::context);
        // use_service locks the context's service registry: the one lock.
        auto& slot = asio::use_service<PoolService>(context).slot(id);
        if (!slot) slot = std::make_shared<Pool>(executor, options);
        return slot;
    }

    asio::awaitable<tessel::Result<std::unique_ptr<Connection>>> connect(const Upstream& upstream,
                                                                          asio::any_io_executor executor) {
        auto conn = tls ? std::make_unique<Connection>(executor, *tls) : std::make_unique<Connection>(executor);
        error_code address_ec;
        const auto address = asio::ip::make_address(upstream.host, address_ec);
        const bool is_address = !address_ec;

        auto& tcp_stream = conn->tcp();
        std::vector<tcp::endpoint> endpoints;
        if (is_address) {
            endpoints.emplace_back(address, upstream.port);
        } else {
            tcp::resolver resolver(executor);
            const auto [resolve_ec, results] = co_await resolver.async_resolve(
                upstream.host, std::to_string(upstream.port), tcp::resolver::numeric_service, nothrow);
            if (resolve_ec) co_return tessel::Error(resolve_ec.message());
            for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        }
        tcp_stream.expires_after(options.connect_timeout);
        if (auto connected = co_await connect_in_turn(tcp_stream, std::move(endpoints)); !connected) {
            co_return std::move(connected).error();
        }
        error_code ignored;
        tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

        if (auto* tls_stream = std::get_if<TlsStream>(&conn->stream)) {
            // SNI carries names only, without a final dot; certificates of
            // addresses are checked against their IP entries.
            std::string name = upstream.host;
            if (!is_address && name.ends_with('.')) name.pop_back();
            if (!is_address && SSL_set_tlsext_host_name(tls_stream->native_handle(), name.c_str()) != 1) {
                co_return tessel::Error("cannot set the TLS server name");
            }
            error_code ec;
            tls_stream->set_verify_mode(ssl::verify_peer, ec);
            if (!ec) tls_stream->set_verify_callback(VerifyHost{ssl::host_name_verification(name), is_address}, ec);
            if (ec) co_return tessel::Error(ec.message());
            const auto [handshake_ec] = co_await tls_stream->async_handshake(ssl::stream_base::client, nothrow);
            if (handshake_ec) co_return tessel::Error(handshake_failure(handshake_ec, *tls_stream));
        }
        tcp_stream.expires_never();
        co_return std::move(conn);
    }
};

UpstreamClient::UpstreamClient(Upstream upstream, ClientOptions options)
    : upstream_(std::move(upstream)), impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    if (upstream_.https) {
        impl_->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        // The system's trust store; SSL_CERT_FILE and SSL_CERT_DIR override it.
        error_code ec;
        impl_->tls->set_default_verify_paths(ec);
        if (ec) log::event(log::Level::warn, "webserver::proxy", "cannot load trusted certificates: {}", ec.message());
        SSL_CTX_set_min_proto_version(impl_->tls->native_handle(), TLS1_2_VERSION);
    }
}

UpstreamClient::~UpstreamClient() = default;

asio::awaitable<tessel::Result<UpstreamResponse>> UpstreamClient::send(http::request_header<> head, ByteStream& body,
                                                                       std::optional<std::uint64_t> body_length) {
    const auto executor = co_await asio::this_coro::executor;
    const std::shared_ptr<Pool> pool = impl_->pool_for(executor);

    head.version(11);
    const bool may_repeat = idempotent(head.method());
    Outgoing out{std::move(head), body, std::nullopt, false, {}};
    if (body_length) {
        out.length = body_length;
    } else {
        const auto first = co_await body.next();
        if (!first) co_return tessel::Error("request body: " + first.error().message);
        out.first_piece = *first;
        out.chunked = !out.first_piece.empty();
    }

    for (bool fresh_only = false;; fresh_only = true) {
        std::unique_ptr<Connection> conn = fresh_only ? nullptr : pool->take();
        const bool reused = conn != nullptr;
        if (!conn) {
            auto connected = co_await impl_->connect(upstream_, executor);
            if (!connected) co_return std::move(connected).error();
            conn = std::move(*connected);
        }

        Progress progress{.body_taken = !out.first_piece.empty()};
        std::unique_ptr<AnswerParser> parser;
        const tessel::Status exchanged = co_await std::visit(
            [&](auto& s) { return exchange(s, *conn, out, progress, parser); }, conn->stream);
        if (!exchanged) {
            // A kept connection that the upstream closed as the request went
            // out: sent again on a fresh one when none of the request can
            // have reached the upstream, or when the method allows it to be
            // repeated and its body can be. An upstream that was slow, or
            // answered in part, is never asked twice.
            const bool untouched = !progress.request_written;
            const bool repeatable = may_repeat && !progress.body_taken;
            if (reused && progress.closed_by_upstream && !progress.answer_started && (untouched || repeatable)) {
                continue;
            }
            co_return exchanged.error();
        }

        auto& message = parser->get();
        UpstreamResponse response;
        response.status = message.result_int();
        response.headers = message.base();
        if (const auto length = parser->content_length()) response.content_length = *length;
        if (parser->is_done()) {
            release(pool, std::move(conn), parser->keep_alive());
        } else {
            response.body = std::make_unique<AnswerBody>(pool, std::move(conn), std::move(parser));
        }
        co_return std::move(response);
    }
}

}  // namespace quarlet
