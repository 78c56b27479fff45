#pragma once

// Raw HTTP/2 for the tests: frames built and read byte by byte, so that a
// test can send what no well-behaved client would (an HPACK bomb, streams
// reset at once), and the answers' header blocks decoded with nghttp2's
// own HPACK decoder.

#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarlet::testing::h2 {

enum FrameType : std::uint8_t { data = 0, headers = 1, rst_stream = 3, settings = 4, goaway = 7, continuation = 9 };
enum Flags : std::uint8_t { end_stream = 0x1, ack = 0x1, end_headers = 0x4 };
enum Setting : std::uint16_t { initial_window_size = 4 };
enum ErrorCode : std::uint32_t { no_error = 0, cancel = 8, enhance_your_calm = 11 };

inline constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    const auto n = payload.size();
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((stream >> shift) & 0xFF));
    out.append(payload);
    return out;
}

inline std::string rst_stream_frame(std::uint32_t stream, std::uint32_t error_code = 8 /* CANCEL */) {
    std::string payload;
    for (int shift : {24, 16, 8, 0}) payload.push_back(static_cast<char>((error_code >> shift) & 0xFF));
    return frame(rst_stream, 0, stream, payload);
}

// One entry of a SETTINGS frame's payload.
inline std::string setting(std::uint16_t id, std::uint32_t value) {
    std::string out;
    for (int shift : {8, 0}) out.push_back(static_cast<char>((id >> shift) & 0xFF));
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((value >> shift) & 0xFF));
    return out;
}

// The error code of a RST_STREAM or GOAWAY frame.
inline std::uint32_t error_code_of(const Frame& f) {
    const std::size_t at = f.type == goaway ? 4 : 0;
    if (f.payload.size() < at + 4) return ~0u;
    std::uint32_t code = 0;
    for (std::size_t i = at; i < at + 4; ++i) code = (code << 8) | static_cast<unsigned char>(f.payload[i]);
    return code;
}

// An HPACK integer with an `prefix`-bit prefix, its first byte or-ed with `high`.
inline std::string hpack_integer(std::uint64_t value, int prefix, std::uint8_t high) {
    std::string out;
    const std::uint64_t limit = (1u << prefix) - 1;
    if (value < limit) {
        out.push_back(static_cast<char>(high | value));
        return out;
    }
    out.push_back(static_cast<char>(high | limit));
    value -= limit;
    while (value >= 128) {
        out.push_back(static_cast<char>(0x80 | (value & 0x7F)));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

// A literal field without indexing whose name is entry `name_index` of the
// static table.
inline std::string hpack_literal(std::uint8_t name_index, std::string_view value) {
    return hpack_integer(name_index, 4, 0x00) + hpack_integer(value.size(), 7, 0x00) + std::string(value);
}

// GET `path` of "localhost", from the static table where it can.
inline std::string get_request_block(std::string_view path) {
    // :method GET (2), :scheme http (6), then :path (4) and :authority (1).
    return std::string("\x82\x86", 2) + hpack_literal(4, path) + hpack_literal(1, "localhost");
}

// The fields of a header block, decoded with the connection's own decoder.
class Decoder {
public:
    Decoder() {
        if (nghttp2_hd_inflate_new(&inflater_) != 0) throw std::runtime_error("no HPACK decoder");
    }
    ~Decoder() { nghttp2_hd_inflate_del(inflater_); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    std::map<std::string, std::string> decode(std::string_view block) {
        std::map<std::string, std::string> fields;
        auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
        std::size_t left = block.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            const auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (used < 0) throw std::runtime_error("bad header block");
            in += used;
            left -= static_cast<std::size_t>(used);
            if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
                fields[std::string(reinterpret_cast<char*>(nv.name), nv.namelen)] =
                    std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
            }
            if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
                nghttp2_hd_inflate_end_headers(inflater_);
                return fields;
            }
            if (used == 0 && left == 0) return fields;
        }
    }

private:
    nghttp2_hd_inflater* inflater_ = nullptr;
};

// A client connection that has sent the preface and a SETTINGS frame with
// `settings_payload` (none: the defaults).
class Connection {
public:
    explicit Connection(std::uint16_t port, std::string_view settings_payload = {}) : socket_(context_) {
        boost::asio::connect(socket_, boost::asio::ip::tcp::resolver(context_).resolve("localhost", std::to_string(port)));
        send(std::string(preface) + frame(settings, 0, 0, settings_payload));
    }

    void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size())); }
    // Sends what the server takes: that it has closed the connection
    // meanwhile is no failure.
    void send_unless_closed(std::string_view bytes) {
        boost::system::error_code ignored;
        boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ignored);
    }

    // The next frame; nullopt when the time is up or the connection ended.
    std::optional<Frame> next_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (buffer_.size() >= 9) {
                const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
                const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
                if (buffer_.size() >= 9 + length) {
                    Frame f{byte(3), byte(4),
                            static_cast<std::uint32_t>(((byte(5) & 0x7F) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)),
                            buffer_.substr(9, length)};
                    buffer_.erase(0, 9 + length);
                    return f;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{socket_.native_handle(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[65536];
            boost::system::error_code ec;
            const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
            if (ec) {
                ended_ = true;
                return std::nullopt;
            }
            buffer_.append(chunk, n);
        }
    }

    // The status of the answer on `stream`, passing over other frames;
    // nullopt when the stream was reset or nothing came.
    std::optional<int> status_of(std::uint32_t stream, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto f = next_frame(std::max(left, std::chrono::milliseconds(0)));
            if (!f) return std::nullopt;
            if (f->type == headers) {
                // Every header block goes through the decoder, to keep its table in step.
                auto fields = decoder_.decode(f->payload);
                if (f->stream == stream) return std::stoi(fields[":status"]);
            }
            if (f->type == rst_stream && f->stream == stream) return std::nullopt;
            if (f->type == goaway) {
                last_goaway_ = f->payload;
                return std::nullopt;
            }
        }
    }

    bool ended() const { return ended_; }
    // The error code of the GOAWAY frame seen last; -1 before one came.
    long goaway_error() const {
        if (last_goaway_.size() < 8) return -1;
        long code = 0;
        for (int i = 4; i < 8; ++i) code = (code << 8) | static_cast<unsigned char>(last_goaway_[i]);
        return code;
    }

private:
    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
    std::string buffer_;
    Decoder decoder_;
    std::string last_goaway_;
    bool ended_ = false;
};

}  // namespace quarlet::testing::h2
