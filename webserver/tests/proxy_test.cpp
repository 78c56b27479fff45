// The proxy service run directly on a local io_context against a small
// upstream server of the test's own (plain or TLS, on its own thread).
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/log.hpp"
#include "services/proxy.hpp"
#include "net/runtime.hpp"
#include "test_support/child_process.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/test_upstream.hpp"

namespace quarlet {
namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using tessel::testing::answer;
using tessel::testing::certificates;
using tessel::testing::Reply;
using tessel::testing::Seen;
using tessel::testing::TestUpstream;

// ---------------------------------------------------------------- client side

// Deterministic content, so both ends can check it without holding a copy.
char pattern(std::uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

// Gives the same bytes as a GeneratedStream of this size, whatever its piece length, because each
// byte depends on its index alone.
std::string generated(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = pattern(i);
    return s;
}

// The hash can be carried on: fnv1a(b, fnv1a(a)) equals the hash of a followed by b, which lets
// collect hash a body piece by piece and compare it with one taken in a single go. Bytes are read
// as unsigned, so those from 0x80 up do not spread their sign into the upper bits. Empty data
// returns the starting value.
std::uint64_t fnv1a(std::string_view data, std::uint64_t hash = 14695981039346656037ull) {
    for (const unsigned char c : data) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// A request body produced piece by piece.
class GeneratedStream final : public ByteStream {
public:
    GeneratedStream(std::size_t size, std::size_t piece) : size_(size), buffer_(piece, '\0') {}
    // The view points into buffer_, so the next call overwrites it and the caller must be done
    // with it by then. At the end n is 0, and the empty view marks the end of the body. With
    // 5242887 bytes in pieces of 100000 there are 52 full pieces, one of 42887 bytes, then the
    // empty one.
    asio::awaitable<tessel::Result<std::string_view>> next() override {
        // offset_ grows by n and so cannot pass size_, which keeps this subtraction from wrapping
        // round.
        const std::size_t n = std::min(buffer_.size(), size_ - offset_);
        for (std::size_t i = 0; i < n; ++i) buffer_[i] = pattern(offset_ + i);
        offset_ += n;
        co_return std::string_view(buffer_.data(), n);
    }

private:
    std::size_t size_;
    std::size_t offset_ = 0;
    std::string buffer_;
};

// One request as a test writes it down. Copies of an Ask share the body stream, and the stream
// remembers how far it was read, so an Ask with a body is good for one fetch. A body without
// body_length stands for a request of unknown length.
struct Ask {
    http::verb method = http::verb::get;
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> fields = {};
    std::shared_ptr<ByteStream> body = {};
    std::optional<std::uint64_t> body_length = {};
    std::string method_text = {};  // for methods Beast does not know
};

// What came back, in a form that outlives the response. size and hash cover the whole body even
// where the text kept in body is cut off, so large bodies are checked by those two.
struct Outcome {
    http::status status = http::status::unknown;
    http::fields headers;
    bool has_body = false;
    std::optional<std::uint64_t> stream_length;
    std::size_t size = 0;
    // The hash of nothing, so an answer without a body compares equal to the hash of an empty
    // string.
    std::uint64_t hash = fnv1a({});
    std::string body;  // the first 64 KiB
    std::size_t pieces = 0;
    std::optional<std::string> error;
};

// Takes the response by value, so that the coroutine owns the body stream while it waits for
// pieces. A failure in the middle of the body is recorded, not thrown: the status and the bytes
// received before it stay available to the test.
asio::awaitable<Outcome> collect(Response response) {
    Outcome out;
    out.status = response.status;
    out.headers = response.headers;
    out.has_body = response.has_body();
    out.stream_length = response.stream_length;
    const auto take = [&](std::string_view piece) {
        out.size += piece.size();
        out.hash = fnv1a(piece, out.hash);
        // Fills body up to 65536 bytes and then appends nothing more. With 60000 bytes held, a
        // piece of 10000 adds its first 5536.
        out.body.append(piece.substr(0, std::min<std::size_t>(piece.size(), 65536 - out.body.size())));
        ++out.pieces;
    };
    // A body held as a string counts as one piece. An answer with neither a string nor a stream
    // leaves the counters at zero.
    if (auto* text = std::get_if<std::string>(&response.body)) take(*text);
    if (auto* stream = std::get_if<std::unique_ptr<ByteStream>>(&response.body)) {
        for (;;) {
            const auto piece = co_await (*stream)->next();
            if (!piece) {
                out.error = piece.error().message;
                break;
            }
            // An empty piece is the normal end. It is tested after the error, since a failed
            // result has no piece to look at.
            if (piece->empty()) break;
            take(*piece);
        }
    }
    co_return out;
}

// The request gets a bare pointer to its body, so both ask and none have to outlive it; fetch
// keeps them in its coroutine frame for that reason.
Request make_request(const Ask& ask, ByteStream& none) {
    Request request;
    request.method = ask.method;
    request.method_text = ask.method_text.empty() ? std::string(http::to_string(ask.method)) : ask.method_text;
    request.target = ask.target;
    // insert keeps fields of the same name side by side, where set would replace the earlier one.
    for (const auto& [name, value] : ask.fields) request.headers.insert(name, value);
    request.body = ask.body ? ask.body.get() : &none;
    request.body_length = ask.body_length;
    return request;
}

// The parameters are taken by value because an awaitable does not start until it is awaited or
// spawned. By then the temporaries a test passed in are gone, and references to them would dangle.
asio::awaitable<Outcome> fetch(Service service, Ask ask) {
    EmptyStream none;
    Request request = make_request(ask, none);
    Response response = co_await service(request);
    co_return co_await collect(std::move(response));
}

// Runs `task` on `ioc` until it completes (the pool's idle timer and other
// work may stay pending).
template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    // If the task throws, Asio calls this with the exception and a default-constructed T, so T
    // needs a default constructor. The value is stored in that case too, but the rethrow below
    // comes before it is used.
    asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        result.emplace(std::move(value));
        // Without the stop, run() would go on for as long as the pool's timer is pending.
        ioc.stop();
    });
    // The previous call left the context stopped, and run() on a stopped context returns at once.
    // The restart makes it usable for the next task of the same test.
    ioc.restart();
    ioc.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

Upstream upstream_at(const std::string& authority, bool https = false) {
    auto parsed = parse_upstream(authority, https);
    EXPECT_TRUE(parsed.ok()) << authority;
    return std::move(parsed).value();
}

std::string strip_app(std::string_view path) {
    // Drops four characters without looking at them: "/app/a/b" gives "/a/b", and "/app" gives
    // nothing, which becomes "/". The min covers shorter paths, for which remove_prefix would be
    // undefined.
    path.remove_prefix(std::min<std::size_t>(path.size(), 4));  // mounted at "/app"
    return path.empty() ? "/" : std::string(path);
}

// The messages of the proxy's error events in a log capture.
std::vector<std::string> proxy_errors(const std::string& captured) {
    std::vector<std::string> messages;
    std::istringstream lines(captured);
    const std::string marker = " ERROR webserver::proxy: ";
    for (std::string line; std::getline(lines, line);) {
        // A line ending in " ERROR webserver::proxy: Connection refused" yields "Connection
        // refused". Lines of other levels or targets are passed over, so an empty result means
        // that the proxy logged no error.
        if (const auto at = line.find(marker); at != std::string::npos) messages.push_back(line.substr(at + marker.size()));
    }
    return messages;
}

class Proxy : public ::testing::Test {
protected:
    // The environment is put in place before the logger starts. proxy_errors looks for its marker
    // as plain text, and colour codes inside a line would hide it.
    static void SetUpTestSuite() {
        ::setenv("NO_COLOR", "1", 1);
        ::unsetenv("QUARLET_LOG");
        log::init();
    }

    Outcome get(const Service& service, std::string target) {
        return run(ioc, fetch(service, Ask{.target = std::move(target)}));
    }

    // Runs `task` with standard output captured; returns the proxy's errors.
    template <class T>
    std::vector<std::string> errors_of(T& out, asio::awaitable<T> task) {
        ::testing::internal::CaptureStdout();
        out = run(ioc, std::move(task));
        // Lines the logger still holds have to reach standard output before the capture ends, or
        // they would be missing from the result.
        log::flush();
        return proxy_errors(::testing::internal::GetCapturedStdout());
    }

    // One context serves all the fetches that go through it in a test. Connections the proxy keeps
    // between two fetches stay bound to it, and the reuse tests depend on that.
    asio::io_context ioc;
};

// ---------------------------------------------------------------- plain

TEST_F(Proxy, ForwardsMethodTargetAndBody) {
    struct Case {
        Ask ask;
        const char* method;
        const char* target;
        const char* body;
        const char* content_length;  // nullptr: none
        bool chunked;
    };
    const auto text = [](const char* s) { return std::make_shared<TextStream>(s); };
    // The rows cover the ways to frame a request: no body and no length sends neither header, a
    // known length sends Content-Length, and a body of unknown length goes chunked. A length of 0
    // is still announced. The lone question mark of "/app/q?" survives, and "/app" alone becomes
    // "/".
    const Case cases[] = {
        {{.target = "/app/a/b?x=1&y=%20z"}, "GET", "/a/b?x=1&y=%20z", "", nullptr, false},
        {{.method = http::verb::post, .target = "/app/form", .body = text("name=value"), .body_length = 10},
         "POST", "/form", "name=value", "10", false},
        {{.method = http::verb::put, .target = "/app", .body = text("xyz")}, "PUT", "/", "xyz", nullptr, true},
        {{.method = http::verb::delete_, .target = "/app/q?", .body_length = 0}, "DELETE", "/q?", "", "0", false},
        {{.method = http::verb::unknown, .target = "/app/pot?milk", .method_text = "BREW"}, "BREW", "/pot?milk", "",
         nullptr, false},
    };
    TestUpstream upstream([](const Seen&) { return Reply{answer(http::status::created, "done")}; });
    const Service service = make_proxy_service(upstream_at(upstream.authority()), strip_app);
    for (const auto& c : cases) {
        const Outcome out = run(ioc, fetch(service, c.ask));
        EXPECT_EQ(out.status, http::status::created) << c.target;
        EXPECT_EQ(out.body, "done") << c.target;
        // One upstream serves all the rows, so the latest request it saw belongs to this one.
        const Seen seen = upstream.seen().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.body, c.body) << c.target;
        const auto length = seen.headers.find(http::field::content_length);
        // The dash stands for a missing field, which keeps it apart from a field that is present
        // but empty.
        EXPECT_EQ(length == seen.headers.end() ? "-" : std::string(length->value()),
                  c.content_length ? c.content_length : "-")
            << c.target;
        EXPECT_EQ(seen.headers[http::field::transfer_encoding], c.chunked ? "chunked" : "") << c.target;
    }
}

TEST_F(Proxy, DropsHopByHopFieldsAndSetsHost) {
    // The reply is written out by hand to carry connection fields. X-Hop-Reply is an ordinary name
    // that becomes hop-by-hop because Connection lists it; X-Private plays the same part in the
    // request.
    TestUpstream upstream([](const Seen&) {
        return Reply{
            "HTTP/1.1 200 OK\r\nConnection: X-Hop-Reply\r\nX-Hop-Reply: 1\r\nKeep-Alive: timeout=5\r\n"
            "Proxy-Connection: keep-alive\r\nUpgrade: h2c\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
            "X-Kept-Reply: yes\r\nContent-Length: 2\r\n\r\nok"};
    });
    const Service service = make_proxy_service(upstream_at(upstream.authority()), strip_app);
    const Outcome out = run(ioc, fetch(service, Ask{.target = "/app/h",
                                                    .fields = {{"Host", "client.example"},
                                                               {"Connection", "keep-alive, X-Private"},
                                                               {"X-Private", "secret"},
                                                               {"Keep-Alive", "timeout=5"},
                                                               {"Proxy-Connection", "keep-alive"},
                                                               {"TE", "trailers"},
                                                               {"Trailer", "X-Checksum"},
                                                               {"Upgrade", "websocket"},
                                                               {"Expect", "100-continue"},
                                                               {"Accept", "text/plain"},
                                                               {"X-Kept", "1"}}}));

    const Seen seen = upstream.seen().at(0);
    // The client's own Host is replaced by the address of the upstream, port included.
    EXPECT_EQ(seen.headers[http::field::host], upstream.authority());
    EXPECT_EQ(seen.headers["X-Kept"], "1");
    EXPECT_EQ(seen.headers[http::field::accept], "text/plain");
    for (const char* gone : {"Connection", "X-Private", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Upgrade",
                             "Expect"}) {
        EXPECT_EQ(seen.headers.count(gone), 0u) << gone;
    }
    // Counting the fields also catches one that the proxy might add by itself, which the list of
    // names above would miss.
    EXPECT_EQ(std::distance(seen.headers.begin(), seen.headers.end()), 3) << "Host, Accept, X-Kept";

    EXPECT_EQ(out.status, http::status::ok);
    EXPECT_EQ(out.body, "ok");
    // The length travels in stream_length and not as a header, so Content-Length is among the
    // fields that must be gone below.
    EXPECT_EQ(out.stream_length, 2u);
    EXPECT_EQ(out.headers["X-Kept-Reply"], "yes");
    // Cookies cannot be joined into one field, so both lines have to arrive separately.
    EXPECT_EQ(out.headers.count(http::field::set_cookie), 2u);
    for (const char* gone : {"Connection", "X-Hop-Reply", "Keep-Alive", "Proxy-Connection", "Upgrade", "Content-Length"}) {
        EXPECT_EQ(out.headers.count(gone), 0u) << gone;
    }
}

TEST_F(Proxy, StreamsLargeBodiesBothWays) {
    // The odd 7 bytes make the size no multiple of the piece length or of a power of two, so the
    // last piece is a short one.
    constexpr std::size_t size = 5 * 1024 * 1024 + 7;
    const std::uint64_t hash = fnv1a(generated(size));
    struct Case {
        bool announce_length;  // Content-Length up, and down; chunked both ways otherwise
    };
    for (const Case c : {Case{true}, Case{false}}) {
        // The echo is chunked exactly when the request was, so one flag per case sets the framing
        // in both directions.
        TestUpstream upstream([](const Seen& seen) {  // echoes the body
            return Reply{answer(http::status::ok, seen.body, seen.headers.count(http::field::transfer_encoding) != 0)};
        });
        const Service service = make_proxy_service(upstream_at(upstream.authority()), strip_app);
        // Each case builds a new stream, because a GeneratedStream that was read to its end has
        // nothing more to give.
        const Outcome out = run(ioc, fetch(service, Ask{.method = http::verb::post,
                                                        .target = "/app/echo",
                                                        .body = std::make_shared<GeneratedStream>(size, 100000),
                                                        .body_length = c.announce_length ? std::optional(size)
                                                                                         : std::nullopt}));
        const Seen seen = upstream.seen().at(0);
        EXPECT_EQ(seen.body.size(), size);
        EXPECT_EQ(fnv1a(seen.body), hash);
        // The message is evaluated only if the expectation fails, which is when there is an error
        // to dereference.
        EXPECT_FALSE(out.error) << *out.error;
        EXPECT_EQ(out.size, size);
        EXPECT_EQ(out.hash, hash);
        // A proxy that gathered the whole answer first and passed it on as a string would count
        // one piece.
        EXPECT_GT(out.pieces, 1u) << "read piece by piece";
        EXPECT_EQ(out.stream_length, c.announce_length ? std::optional<std::uint64_t>(size) : std::nullopt);
    }
}

TEST_F(Proxy, AnswersWithoutBodyAndSkipsInterimAnswers) {
    struct Case {
        http::verb method;
        const char* reply;
        http::status status;
        const char* content_length;  // as passed on; "" for none
        const char* body;
    };
    // For HEAD and 304 the length describes a body that is not sent, so it is passed on as a
    // header. An ordinary 200 of length 0 has no body and no such header. The last row puts two
    // interim answers before the final one, and only the final one may be passed on.
    const Case cases[] = {
        {http::verb::head, "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", http::status::ok, "1234", ""},
        {http::verb::get, "HTTP/1.1 204 No Content\r\n\r\n", http::status::no_content, "", ""},
        {http::verb::get, "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nContent-Length: 99\r\n\r\n",
         http::status::not_modified, "99", ""},
        {http::verb::get, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", http::status::ok, "", ""},
        {http::verb::get,
         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal",
         http::status::ok, "", "final"},
    };
    // The target is the row number: "/0" gets the first reply, and a number past the table, such
    // as the 9 used at the end, gets "last".
    TestUpstream upstream([&](const Seen& seen) {
        const std::size_t i = std::stoul(seen.target.substr(1));
        return Reply{i < std::size(cases) ? cases[i].reply : answer(http::status::ok, "last")};
    });
    const Service service = make_proxy_service(upstream_at(upstream.authority()), strip_app);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const Outcome out = run(ioc, fetch(service, Ask{.method = c.method, .target = "/app/" + std::to_string(i)}));
        EXPECT_EQ(out.status, c.status) << i;
        EXPECT_EQ(out.has_body, *c.body != '\0') << i;
        EXPECT_EQ(out.body, c.body) << i;
        EXPECT_EQ(out.headers[http::field::content_length], c.content_length) << i;
        // The Link field belongs to the 103 answer and must not leak into the final one.
        EXPECT_EQ(out.headers.count(http::field::link), 0u) << i;
    }
    // The connection stayed in step through all of them.
    EXPECT_EQ(get(service, "/app/9").body, "last");
    // Waiting for a body that never comes, or leaving bytes unread, would have spoiled the next
    // answer or forced a new connection.
    EXPECT_EQ(upstream.connections(), 1);
}

TEST_F(Proxy, ReusesIdleConnections) {
    // The size changes with the request index, so an answer left over from an earlier request
    // would have the wrong length.
    TestUpstream upstream([](const Seen& seen) { return Reply{answer(http::status::ok, generated(3000 + seen.index))}; });
    const Service service = make_proxy_service(upstream_at(upstream.authority()), strip_app);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(get(service, "/app/x").size, 3000u + i);
    EXPECT_EQ(upstream.connections(), 1);
    EXPECT_EQ(upstream.seen().size(), 4u);
}

TEST_F(Proxy, DoesNotReuseAConnectionTheUpstreamWillClose) {
    // The upstream keeps reading after such answers, so a reuse would show.
    for (const char* last : {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nlast",
                             "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nlast"}) {
        // Both first answers rule out reuse: one says Connection: close, the other is HTTP/1.0
        // without keep-alive. The second request must therefore open a new connection even though
        // the old one still works.
        TestUpstream upstream([&](const Seen& seen) {
            return Reply{seen.target == "/last" ? last : answer(http::status::ok, "next")};
        });
        const Service service = make_proxy_service(upstream_at(upstream.authority()), strip_app);
        EXPECT_EQ(get(service, "/app/last").body, "last");
        EXPECT_EQ(get(service, "/app/next").body, "next");
        EXPECT_EQ(upstream.connections(), 2) << last;
    }
}

TEST_F(Proxy, ExpiredIdleConnectionsAreNotReused) {
    TestUpstream upstream([](const Seen&) { return Reply{answer(http::status::ok, "x")}; });
    // The context runs only inside run(), so no timer handler can fire during the sleep below. The
    // expired connection has to be dealt with once the second request is under way.
    const Service service =
        make_proxy_service(upstream_at(upstream.authority()), strip_app, {.idle_timeout = std::chrono::milliseconds(1)});
    get(service, "/app/a");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past the idle timeout
    get(service, "/app/b");
    EXPECT_EQ(upstream.connections(), 2);
}

TEST_F(Proxy, ClosesTheConnectionOfAnAbandonedBody) {
    TestUpstream upstream([](const Seen& seen) {
        return Reply{answer(http::status::ok, seen.target == "/big" ? generated(2 << 20) : "small")};
    });
    const Service service = make_proxy_service(upstream_at(upstream.authority()), strip_app);
    // Reads a single piece of the 2 MiB answer and then lets the response go, as happens when a
    // client leaves early. A failed read returns 0, which the expectation below turns into a test
    // failure.
    const auto first_piece_only = [](Service service) -> asio::awaitable<std::size_t> {
        EmptyStream none;
        Request request = make_request(Ask{.target = "/app/big"}, none);
        Response response = co_await service(request);
        const auto piece = co_await std::get<std::unique_ptr<ByteStream>>(response.body)->next();
        co_return piece ? piece->size() : 0;
    };
    EXPECT_GT(run(ioc, first_piece_only(service)), 0u);
    EXPECT_EQ(get(service, "/app/small").body, "small");
    // The unread rest of the big answer still sits on the first connection and would be taken for
    // the start of the next answer, so that connection cannot go back to the pool.
    EXPECT_EQ(upstream.connections(), 2);
}

TEST_F(Proxy, RetriesOnceWhenAReusedConnectionWasClosed) {
    struct Case {
        Ask ask;
        http::status status;
        int connections;
        std::vector<std::string> errors;
    };
    // The GET succeeds on a second connection and logs nothing. The POST ends in a 500 with one
    // error, and its count of 1 shows that no second attempt was made.
    const Case cases[] = {
        // Nothing was sent but the head: sent again on a fresh connection.
        {{.target = "/app/again"}, http::status::ok, 2, {}},
        // The body was taken from the client: it cannot be sent again.
        {{.method = http::verb::post,
          .target = "/app/again",
          .body = std::make_shared<TextStream>("form"),
          .body_length = 4},
         http::status::internal_server_error,
         1,
         {"connection closed before an answer arrived"}},
    };
    for (const auto& c : cases) {
        // The first connection takes one request, then closes on the next
        // without answering, as an upstream closing an idle connection might.
        TestUpstream upstream([](const Seen& seen) {
            if (seen.connection == 0 && seen.index == 1) return Reply{"", true};
            return Reply{answer(http::status::ok, "fine")};
        });
        const Service service = make_proxy_service(upstream_at(upstream.authority()), strip_app);
        // This leaves an idle connection behind, so the fetch under test starts on a reused one.
        EXPECT_EQ(get(service, "/app/first").body, "fine");
        Outcome out;
        EXPECT_EQ(errors_of(out, fetch(service, c.ask)), c.errors);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.body, c.status == http::status::ok ? "fine" : "");
        EXPECT_EQ(upstream.connections(), c.connections);
    }
}

TEST_F(Proxy, EndsTheBodyWithTheErrorOfAFailingUpstream) {
    TestUpstream upstream([](const Seen&) {
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true};
    });
    const Service service = make_proxy_service(upstream_at(upstream.authority()), strip_app);
    const Outcome out = get(service, "/app/cut");
    EXPECT_EQ(out.status, http::status::ok);
    // The announced length stays 100 although 10 bytes arrive. A consumer learns of the gap from
    // the error that ends the stream, not from the length.
    EXPECT_EQ(out.stream_length, 100u);
    EXPECT_EQ(out.body, "0123456789");
    EXPECT_EQ(out.error, "partial message");
}

TEST_F(Proxy, UnreachableUpstreamAnswers500) {
    std::uint16_t port = 0;
    {
        // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of
        // the block, leaving a known port with no listener.
        tcp::acceptor closed(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = closed.local_endpoint().port();
    }
    const Service service = make_proxy_service(upstream_at("127.0.0.1:" + std::to_string(port)), strip_app);
    Outcome out;
    // Comparing the whole list demands exactly one error, with nothing before or after it.
    EXPECT_EQ(errors_of(out, fetch(service, Ask{.target = "/app/x"})), std::vector<std::string>{"Connection refused"});
    EXPECT_EQ(out.status, http::status::internal_server_error);
    EXPECT_FALSE(out.has_body);
}

TEST_F(Proxy, PoolsConnectionsPerWorker) {
    TestUpstream upstream([](const Seen&) { return Reply{answer(http::status::ok, "w")}; });
    const Service service = make_proxy_service(upstream_at(upstream.authority()), strip_app);
    Runtime runtime(2);
    const auto on = [&](std::size_t worker) {
        // get() blocks until the answer is in, so the four requests run one after another and seen
        // lists them in the order of the calls: workers 0, 1, 0, 1.
        return asio::co_spawn(runtime.context(worker), fetch(service, Ask{.target = "/app/w"}), asio::use_future).get();
    };
    EXPECT_EQ(on(0).body, "w");
    EXPECT_EQ(on(1).body, "w");
    EXPECT_EQ(on(0).body, "w");
    EXPECT_EQ(on(1).body, "w");
    runtime.stop();
    const auto seen = upstream.seen();
    // An ASSERT, because the lines below index into the list.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(upstream.connections(), 2);
    // Requests 0 and 2 came from one worker, 1 and 3 from the other. With a pool shared between
    // the workers the second request would have taken the first one's idle connection, and there
    // would be just one.
    EXPECT_EQ(seen[2].connection, seen[0].connection);
    EXPECT_EQ(seen[3].connection, seen[1].connection);
}

// ---------------------------------------------------------------- TLS


TEST_F(Proxy, TalksTlsToATrustedUpstream) {
    struct Case {
        const char* host;
        const char* sni;
    };
    const auto& certs = certificates();
    // The same certificate has to pass for a host name and for an IP address. Server name
    // indication carries host names only, so the upstream is expected to see an empty name when it
    // is addressed as 127.0.0.1.
    for (const Case c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", ""}}) {
        TestUpstream upstream([](const Seen& seen) { return Reply{answer(http::status::ok, "secure " + seen.target)}; },
                              certs.server("local"));
        const std::string authority = std::string(c.host) + ":" + std::to_string(upstream.port());
        const Service service = make_proxy_service(upstream_at(authority, true), strip_app);
        EXPECT_EQ(get(service, "/app/one").body, "secure /one") << c.host;
        EXPECT_EQ(get(service, "/app/two").body, "secure /two") << c.host;
        // Two requests over one connection show that TLS connections are pooled too, and that the
        // handshake is not repeated.
        EXPECT_EQ(upstream.connections(), 1) << c.host;
        const Seen seen = upstream.seen().at(0);
        EXPECT_EQ(seen.sni, c.sni);
        EXPECT_EQ(seen.headers[http::field::host], authority);
    }
}

TEST_F(Proxy, RefusesAnUntrustedOrMisnamedCertificate) {
    struct Case {
        const char* certificate;
        const char* host;
        const char* error;
    };
    // The first certificate fails because nobody trusted has signed it. The second is refused for
    // its name alone, with a message that depends on whether the upstream was addressed by name or
    // by IP. The part after the colon is OpenSSL's wording.
    const Case cases[] = {
        {"self", "localhost", "certificate verify failed: self-signed certificate"},
        {"elsewhere", "localhost", "certificate verify failed: hostname mismatch"},
        {"elsewhere", "127.0.0.1", "certificate verify failed: IP address mismatch"},
    };
    const auto& certs = certificates();
    for (const auto& c : cases) {
        TestUpstream upstream([](const Seen&) { return Reply{answer(http::status::ok, "unseen")}; },
                              certs.server(c.certificate));
        const Service service = make_proxy_service(
            upstream_at(std::string(c.host) + ":" + std::to_string(upstream.port()), true), strip_app);
        Outcome out;
        EXPECT_EQ(errors_of(out, fetch(service, Ask{.target = "/app/x"})), std::vector<std::string>{c.error})
            << c.certificate << " " << c.host;
        EXPECT_EQ(out.status, http::status::internal_server_error);
        EXPECT_FALSE(out.has_body);
        // The handshake fails before the request is written, so neither its path nor its fields
        // reach a server that could not prove who it is.
        EXPECT_TRUE(upstream.seen().empty());
    }
}

}  // namespace
}  // namespace quarlet
