/*
 * Turns compressed bytes back into text piece by piece, and keeps corrupt input apart from input
 * that has merely not ended yet. StreamDecoder holds the state of one codec between calls to feed;
 * decode wraps it for whole streams and turns both kinds of failure into marker strings. The text
 * generator depends on nothing but size and seed, so a failing test can be repeated exactly. The
 * coroutine runner blocks its caller until the task's result is there.
 */
#pragma once

// Decoders from the codec libraries themselves, sample text, and a runner for
// coroutines, shared by the compression tests.

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "encoding/compression.hpp"

namespace quarlet::testing {

// Decodes a stream fed in pieces; `output()` holds everything decodable so
// far, so a flushed prefix can be checked before the stream ends.
class StreamDecoder {
public:
    // Sets up the state of the chosen codec alone; the other members stay zeroed or null, which
    // the destructor relies on.
    explicit StreamDecoder(Coding coding) : coding_(coding) {
        switch (coding_) {
            case Coding::gzip:
            case Coding::deflate:
                // 15 + 16 accepts the gzip wrapper only; 15 the zlib wrapper only.
                if (inflateInit2(&z_, coding_ == Coding::gzip ? 15 + 16 : 15) != Z_OK)
                    throw std::runtime_error("inflateInit2");
                break;
            case Coding::br:
                br_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
                break;
            case Coding::zstd:
                zstd_ = ZSTD_createDCtx();
                break;
            case Coding::identity:
                throw std::logic_error("no decoder for identity");
        }
    }
    // inflateEnd may only follow a successful inflateInit2, hence the check of the coding.
    // ZSTD_freeDCtx accepts null, so it needs no check.
    ~StreamDecoder() {
        if (coding_ == Coding::gzip || coding_ == Coding::deflate) inflateEnd(&z_);
        if (br_) BrotliDecoderDestroyInstance(br_);
        ZSTD_freeDCtx(zstd_);
    }
    // A copy would share the codec state, and both destructors would release it.
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    // False once the input is found corrupt.
    bool feed(std::string_view input) {
        // Failure is final: after corrupt input the codec state is not used again.
        if (failed_) return false;
        // Bytes after the end of the stream count as corruption, while an empty piece is still let
        // through.
        if (finished_ && !input.empty()) return fail();
        char buffer[16384];
        switch (coding_) {
            case Coding::gzip:
            case Coding::deflate: {
                // zlib declares next_in without const by default, though inflate only reads from
                // it.
                z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
                z_.avail_in = static_cast<uInt>(input.size());
                // One piece may expand to far more than the buffer, so it is drained in rounds:
                // 40000 decoded bytes come out as 16384, 16384 and 7232.
                while (!finished_) {
                    z_.next_out = reinterpret_cast<Bytef*>(buffer);
                    z_.avail_out = sizeof buffer;
                    const int rc = inflate(&z_, Z_NO_FLUSH);
                    output_.append(buffer, sizeof buffer - z_.avail_out);
                    if (rc == Z_STREAM_END) finished_ = true;
                    else if (rc == Z_BUF_ERROR) break;  // needs more input
                    else if (rc != Z_OK) return fail();
                    // Input used up with room left in the buffer means nothing is pending. A
                    // buffer filled to the brim may hide more output, so another round is made,
                    // and Z_BUF_ERROR ends it if there was none.
                    if (z_.avail_in == 0 && z_.avail_out != 0) break;
                }
                if (finished_ && z_.avail_in != 0) return fail();
                return true;
            }
            case Coding::br: {
                // The decoder advances these two itself, so they live outside the loop and carry
                // over from round to round.
                std::size_t avail_in = input.size();
                auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
                for (;;) {
                    std::size_t avail_out = sizeof buffer;
                    auto* next_out = reinterpret_cast<std::uint8_t*>(buffer);
                    const auto rc =
                        BrotliDecoderDecompressStream(br_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
                    output_.append(buffer, sizeof buffer - avail_out);
                    if (rc == BROTLI_DECODER_RESULT_ERROR) return fail();
                    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
                        finished_ = true;
                        // Leftover input after the end goes through fail(), which marks the
                        // decoder as failed and yields false.
                        return avail_in == 0 || fail();
                    }
                    // It reports missing input even while output is still pending.
                    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_out != 0 &&
                        !BrotliDecoderHasMoreOutput(br_))
                        return true;
                }
            }
            case Coding::zstd: {
                ZSTD_inBuffer in{input.data(), input.size(), 0};
                for (;;) {
                    ZSTD_outBuffer out{buffer, sizeof buffer, 0};
                    const std::size_t rc = ZSTD_decompressStream(zstd_, &out, &in);
                    if (ZSTD_isError(rc)) return fail();
                    output_.append(buffer, out.pos);
                    // Zero means that a frame is complete and fully written out. The stream is
                    // taken to be a single frame, so a second one behind it is treated as leftover
                    // bytes.
                    if (rc == 0) {
                        finished_ = true;
                        return in.pos == in.size || fail();
                    }
                    if (in.pos == in.size && out.pos < out.size) return true;
                }
            }
            case Coding::identity: break;
        }
        return fail();
    }

    const std::string& output() const { return output_; }
    bool finished() const { return finished_; }

private:
    bool fail() {
        failed_ = true;
        return false;
    }

    Coding coding_;
    // The zeroed members matter: null zalloc, zfree and opaque make zlib use its default
    // allocator.
    z_stream z_{};
    BrotliDecoderState* br_ = nullptr;
    ZSTD_DCtx* zstd_ = nullptr;
    std::string output_;
    bool finished_ = false;
    bool failed_ = false;
};

// The decoded text of one complete compressed stream; an error text when the
// data is corrupt or stops early (so comparisons fail visibly).
inline std::string decode(Coding coding, std::string_view data) {
    StreamDecoder decoder(coding);
    if (!decoder.feed(data)) return "<corrupt>";
    if (!decoder.finished()) return "<truncated>";
    return decoder.output();
}

// Deterministic text that compresses about as well as real JavaScript.
inline std::string javascript_like(std::size_t size, std::uint32_t seed = 1) {
    static constexpr std::string_view words[] = {
        "function", "return", "const", "let", "if", "else", "for", "while", "this", "new", "await", "async",
        "document", "window", "element", "value", "index", "length", "push", "map", "filter", "reduce",
        "addEventListener", "querySelector", "classList", "toggle", "options", "callback", "result", "state",
        "render", "props", "children", "undefined", "null", "true", "false", "Promise", "resolve", "reject"};
    static constexpr std::string_view glue[] = {"(",     ") {\n  ", "; ",  ".", ", ", " = ",
                                                " === ", " => ",    "}\n", "[", "]",  " + "};
    std::string text;
    // The last round can run past the requested size by at most 24 characters (a 16-letter word,
    // three digits and six of glue, begun one short of it), so the extra 64 avoid a reallocation.
    text.reserve(size + 64);
    std::uint32_t state = seed;
    auto next = [&state] {
        // Unsigned arithmetic wraps at 32 bits by definition, which makes the sequence the same on
        // every platform.
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat quickly, the lowest one simply alternating, so
        // they are dropped before the remainders are taken.
        return state >> 8;
    };
    while (text.size() < size) {
        text += words[next() % std::size(words)];
        if (next() % 5 == 0) text += std::to_string(next() % 1000);
        text += glue[next() % std::size(glue)];
    }
    // Cuts the overshoot to give exactly the requested size, possibly in the middle of a word.
    text.resize(size);
    return text;
}

// Runs a coroutine to completion on an io_context of its own.
template <class T>
T run(boost::asio::awaitable<T> task) {
    // The future is read only after run() has returned, as nothing else drives this context; get()
    // then hands over the value or rethrows what the coroutine threw.
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return result.get();
}

}  // namespace quarlet::testing
