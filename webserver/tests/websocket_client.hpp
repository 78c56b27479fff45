#pragma once

// A small WebSocket client for the tests, written by hand so that every byte
// the server sends can be checked: the handshake answer and each frame.

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarlet::testing {

struct Frame {
    unsigned opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    bool fin = false;
    std::string payload;
};

class WebSocketClient {
public:
    // The key of RFC 6455's example, whose accept value is known.
    static constexpr std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==";
    static constexpr std::string_view accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

    // Connects to localhost:port and opens "/ws"; `extra` holds further
    // request header lines, each ending in CRLF. Throws unless the answer is
    // 101.
    explicit WebSocketClient(std::uint16_t port, const std::string& extra = "") : socket_(context_) {
        boost::asio::ip::tcp::resolver resolver(context_);
        boost::asio::connect(socket_, resolver.resolve("localhost", std::to_string(port)));
        const std::string request = "GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                    "Sec-WebSocket-Key: " + std::string(key) + "\r\nSec-WebSocket-Version: 13\r\n" + extra +
                                    "\r\n";
        boost::asio::write(socket_, boost::asio::buffer(request));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(deadline)) throw std::runtime_error("no handshake answer: " + buffer_);
        }
        answer_head_ = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        if (!answer_head_.starts_with("HTTP/1.1 101 ")) throw std::runtime_error("refused: " + answer_head_);
    }

    // The status line and header lines of the handshake answer.
    const std::string& answer_head() const { return answer_head_; }

    // The next frame; nullopt when the time is up or the connection ended
    // (`ended` tells which).
    std::optional<Frame> next_frame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto frame = parse()) return frame;
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // The payload of the next text frame, passing over control frames.
    std::optional<std::string> next_text(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto frame = next_frame(std::max(left, std::chrono::milliseconds(0)));
            if (!frame) return std::nullopt;
            if (frame->opcode == 1) return frame->payload;
            if (frame->opcode == 8) return std::nullopt;
        }
    }

    // Sends one frame, masked as a client must; false when the server no
    // longer takes it.
    bool send(unsigned opcode, std::string_view payload) {
        std::string frame;
        frame.push_back(static_cast<char>(0x80 | opcode));
        if (payload.size() < 126) {
            frame.push_back(static_cast<char>(0x80 | payload.size()));
        } else if (payload.size() < 65536) {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(payload.size() >> 8));
            frame.push_back(static_cast<char>(payload.size() & 0xFF));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(frame), ec);
        return !ec;
    }

    bool ended() const { return ended_; }

private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{socket_.native_handle(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
        if (ec) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk, n);
        return true;
    }

    std::optional<Frame> parse() {
        if (buffer_.size() < 2) return std::nullopt;
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
        std::uint64_t length = byte(1) & 0x7F;
        std::size_t offset = 2;
        if (length == 126 || length == 127) {
            const std::size_t count = length == 126 ? 2 : 8;
            if (buffer_.size() < 2 + count) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < count; ++i) length = (length << 8) | byte(2 + i);
            offset += count;
        }
        if ((byte(1) & 0x80) != 0) throw std::runtime_error("the server masked a frame");
        if (buffer_.size() < offset + length) return std::nullopt;
        Frame frame{byte(0) & 0x0Fu, (byte(0) & 0x80) != 0, buffer_.substr(offset, length)};
        buffer_.erase(0, offset + length);
        return frame;
    }

    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
    std::string buffer_;
    std::string answer_head_;
    bool ended_ = false;
};

}  // namespace quarlet::testing
