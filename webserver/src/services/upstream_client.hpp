#pragma once

// A keep-alive HTTP/1.1 client for one upstream, plain or TLS.
//
// Idle connections are pooled per execution context (one per worker): a
// connection is only ever used on the thread that runs its context, so the
// pools need no lock; finding the pool of the calling coroutine's context is
// the only synchronised step.

#include <boost/beast/http/message.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "http/message.hpp"
#include "services/upstream.hpp"

namespace quarlet {

struct ClientOptions {
    // An idle connection older than this is closed instead of reused.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
    // Idle connections kept per worker; the oldest goes first.
    std::size_t max_idle_per_worker = 32;
    // For the TCP connect and the TLS handshake together.
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
};

// The final (non-1xx) answer's head, with its body still on the connection.
struct UpstreamResponse {
    unsigned status = 0;
    http::fields headers;  // as received
    std::optional<std::uint64_t> content_length;
    // Read piece by piece from the connection, which goes back to the pool
    // once the body was read to its end; null when the answer has no body.
    std::unique_ptr<ByteStream> body;
};

class UpstreamClient {
public:
    explicit UpstreamClient(Upstream upstream, ClientOptions options = {});
    ~UpstreamClient();
    UpstreamClient(const UpstreamClient&) = delete;
    UpstreamClient& operator=(const UpstreamClient&) = delete;

    const Upstream& upstream() const { return upstream_; }

    // Sends the request and waits for the head of the final answer. `head`
    // holds the method, target and fields to send as they are; the framing
    // (Content-Length from `body_length`, chunked when it is unknown and the
    // body is not empty) is added here. The body is streamed as it arrives.
    // A failure on a reused connection before any answer byte arrived and
    // before any body byte was taken is retried once on a fresh connection.
    // The error message is the failure's text ("Connection refused", ...).
    // The caller keeps the client alive until the coroutine completes.
    asio::awaitable<tessel::Result<UpstreamResponse>> send(http::request_header<> head, ByteStream& body,
                                                           std::optional<std::uint64_t> body_length);

private:
    struct Impl;
    Upstream upstream_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarlet
