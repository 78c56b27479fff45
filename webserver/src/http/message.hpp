#pragma once

// The protocol-neutral request and response that every service, layer and
// connection (HTTP/1.1 and HTTP/2) speaks.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace quarlet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// A body that arrives or leaves piece by piece.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // The next piece, valid until the next call; an empty piece at the end.
    // After a failure the stream is not read again.
    virtual asio::awaitable<tessel::Result<std::string_view>> next() = 0;
};

// A byte range of a file, sent without passing through user space where the
// connection allows it. The file closes when the last holder lets go.
struct FileRange {
    std::shared_ptr<const tessel::files::ReadableFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

using SharedText = std::shared_ptr<const std::string>;

struct Response;

// What a WebSocket route does with the connection once it is handed over:
// the socket, bytes already read past the request, the request and the
// response head the layers produced (to be sent with the handshake answer).
using UpgradeHandler = std::function<void(asio::ip::tcp::socket socket, beast::flat_buffer already_read,
                                          http::request<http::empty_body> request, http::fields response_headers)>;

// What a service that may wait long (an upstream, a plugin) asks of the
// connection: whether its client is still there.
class ClientPresence {
public:
    virtual ~ClientPresence() = default;
    // Completes when the client has closed its side or reset the connection
    // while its request is answered; never while it is there.
    virtual asio::awaitable<void> departed() = 0;
    // The service gave up because the client has gone: its answer is not
    // to be sent.
    virtual void abandon() = 0;
};

struct Request {
    http::verb method = http::verb::unknown;
    std::string method_text;  // as sent; for methods Beast does not know
    // As received: origin form ("/a?b"), absolute form ("http://h/a?b"),
    // authority form (CONNECT) or "*"; rewritten by the ".aspx" layer.
    std::string target;
    http::fields headers;
    unsigned version = 11;  // 10, 11 or 20
    bool http2 = false;
    // The request body; never null (an empty stream when there is none).
    ByteStream* body = nullptr;
    // The body's announced length, when the peer said it.
    std::optional<std::uint64_t> body_length;
    // Set where the connection can tell a client that has gone (HTTP/1);
    // HTTP/2 ends the work of a reset stream by itself.
    ClientPresence* presence = nullptr;
    // Marked once bytes of the request had been read (net/arrival_order),
    // so that a change made before it came is seen; 0 when unknown.
    std::uint64_t arrival = 0;

    // The path: the target's path part ("/" when empty), without the query.
    std::string_view path() const;
    // The query after the first "?", when the target holds one.
    std::optional<std::string_view> query() const;
    // Path and query as in an origin-form target; nullopt for the authority
    // form, which has none.
    std::optional<std::string_view> path_and_query() const;
};

// Header fields made once and shared by many answers (a kept file's): the
// fields, and the same as an HTTP/1 head writes them.
struct PreparedFields {
    explicit PreparedFields(http::fields fields);
    http::fields fields;
    // "Name: value\r\n" for each field but those a connection writes itself.
    std::string text;
    bool dated = false;  // among them a Date field
};

struct Response {
    http::status status = http::status::ok;
    http::fields headers;
    // When set, the answer's header fields are these (and `headers` is
    // empty): whoever reads or changes the fields calls open_fields() first.
    std::shared_ptr<const PreparedFields> prepared;
    // The body; its length is known for every kind but a stream without
    // `stream_length`.
    std::variant<std::monostate, std::string, SharedText, FileRange, std::unique_ptr<ByteStream>> body;
    std::optional<std::uint64_t> stream_length;
    // Identity of the file behind the body (path, size, modification time),
    // so that its compressed forms can be kept and reused.
    std::optional<std::string> cache_identity;
    // Set by a WebSocket route on a 101 answer.
    UpgradeHandler upgrade;

    // Length of the body when it is known without reading it.
    std::optional<std::uint64_t> body_size() const;
    // Makes `headers` hold the prepared fields, to be read or changed.
    void open_fields();
    bool has_body() const { return !std::holds_alternative<std::monostate>(body); }
};

using Service = std::function<asio::awaitable<Response>(Request&)>;

// The service's answer to the request. A fault that escapes the service (an
// exception) is logged and answered with status 500; the cancellation of
// the request's work is no fault.
asio::awaitable<Response> answer_request(const Service& service, Request& request);
// What answer_request answers for a fault that escaped the service.
Response answer_failure(const Request& request, std::exception_ptr failure);

// A response with a text body and content type (none when empty).
Response text_response(http::status status, std::string body, std::string_view content_type = {});
Response empty_response(http::status status);

// An empty stream, for requests without a body.
class EmptyStream final : public ByteStream {
public:
    asio::awaitable<tessel::Result<std::string_view>> next() override;
};

// A stream over text held in memory.
class TextStream final : public ByteStream {
public:
    explicit TextStream(std::string text) : text_(std::move(text)) {}
    asio::awaitable<tessel::Result<std::string_view>> next() override;

private:
    std::string text_;
    bool done_ = false;
};

}  // namespace quarlet
