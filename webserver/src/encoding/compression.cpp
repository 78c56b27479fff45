/*
 * Compresses data with zlib, brotli or zstd behind the common Encoder interface, and judges by
 * size and media type whether a body is worth it. create_encoder builds and initialises the class
 * for a coding; make_encoder hands it out for streaming, while compress_text drives it through one
 * write and one finish. In each class write, flush and finish all go through a private run, which
 * appends to the caller's string and loops until the codec is done with that operation. init must
 * succeed before run is used, and once finish has succeeded further calls return already_finished.
 */
#include "encoding/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <climits>
#include <new>

#include "common/text.hpp"

namespace quarlet {
namespace {

using tessel::trim;

namespace beast = boost::beast;

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && tessel::iequals(s.substr(0, prefix.size()), prefix);
}

// ---------------------------------------------------------------------------
// Errors

class CompressionCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "compression"; }
    std::string message(int value) const override {
        switch (static_cast<CompressionErrc>(value)) {
            case CompressionErrc::out_of_memory: return "out of memory while compressing";
            case CompressionErrc::codec_failed: return "compression library error";
            case CompressionErrc::unsupported_coding: return "unsupported content coding";
            case CompressionErrc::already_finished: return "compressed stream already finished";
        }
        return "unknown compression error";
    }
};

// ---------------------------------------------------------------------------
// Encoders

// Grows `out` by at least `wanted` bytes (using spare capacity first) for a
// codec to write into; returns where the new room begins.
unsigned char* grow(std::string& out, std::size_t wanted, std::size_t& room) {
    const std::size_t old = out.size();
    // With size 10,000, capacity 50,000 and 32,768 wanted, room becomes 40,000 and nothing is
    // reallocated. The string then counts bytes the codec has not written yet, so the caller has
    // to shrink it to what was really produced.
    room = std::max(wanted, out.capacity() - old);
    out.resize(old + room);
    return reinterpret_cast<unsigned char*>(out.data() + old);
}

// The least room offered per codec call; longer output simply takes more rounds of the loop in
// run.
constexpr std::size_t output_step = 32 * 1024;

// std::string may throw while output grows; the server must not.
template <class F>
error_code guarded(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return CompressionErrc::out_of_memory;
    } catch (...) {
        return CompressionErrc::codec_failed;
    }
}

class ZlibEncoder final : public Encoder {
public:
    // 15 window bits give the zlib wrapper (what "deflate" means in HTTP);
    // adding 16 gives the gzip wrapper.
    error_code init(bool gzip) {
        const int rc = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY);
        if (rc == Z_MEM_ERROR) return CompressionErrc::out_of_memory;
        if (rc != Z_OK) return CompressionErrc::codec_failed;
        // Set only after success, so the destructor calls deflateEnd only on a stream that was
        // really set up.
        ready_ = true;
        return {};
    }
    ~ZlibEncoder() override {
        if (ready_) deflateEnd(&z_);
    }

    error_code write(std::string_view input, std::string& out) override { return run(input, Z_NO_FLUSH, out); }
    error_code flush(std::string& out) override { return run({}, Z_SYNC_FLUSH, out); }
    error_code finish(std::string& out) override { return run({}, Z_FINISH, out); }

private:
    error_code run(std::string_view input, int mode, std::string& out) {
        if (finished_) return CompressionErrc::already_finished;
        return guarded([&]() -> error_code {
            // avail_in is 32 bits wide; feed larger input in slices.
            constexpr std::size_t slice = 1u << 30;
            auto* next = reinterpret_cast<const unsigned char*>(input.data());
            std::size_t left = input.size();
            // The body runs at least once, so flush and finish reach deflate even though they
            // bring no input.
            do {
                const std::size_t take = std::min(left, slice);
                left -= take;
                // The requested mode goes with the last slice only; ending the stream on an
                // earlier one would cut off the rest. An input of 2.5 GiB goes in as slices of 1,
                // 1 and 0.5 GiB.
                const int flush = left == 0 ? mode : Z_NO_FLUSH;
                z_.next_in = const_cast<unsigned char*>(next);
                z_.avail_in = static_cast<uInt>(take);
                next += take;
                for (;;) {
                    std::size_t room = 0;
                    const std::size_t old = out.size();
                    z_.next_out = grow(out, output_step, room);
                    // avail_out is 32 bits wide as well, and the spare capacity of a large string
                    // may exceed it. The resize below uses the clamped room, so the length still
                    // comes out right.
                    room = std::min<std::size_t>(room, UINT_MAX);
                    z_.avail_out = static_cast<uInt>(room);
                    const int rc = deflate(&z_, flush);
                    // Trims the unused room before the result is checked, so an error leaves no
                    // filler bytes behind. With old at 100, room 32,768 and 32,000 left over, the
                    // string ends at 868 bytes.
                    out.resize(old + room - z_.avail_out);
                    // Z_BUF_ERROR is deliberately let through: it only says that no progress was
                    // possible, as after an empty write, and the stream stays usable.
                    if (rc == Z_STREAM_ERROR) return CompressionErrc::codec_failed;
                    if (flush == Z_FINISH) {
                        // Only Z_STREAM_END says that the trailer is fully written; until then
                        // deflate must be called again with Z_FINISH and fresh room.
                        if (rc == Z_STREAM_END) {
                            finished_ = true;
                            break;
                        }
                        continue;
                    }
                    // Space left over means deflate has taken all the input and has no output
                    // pending for this mode. A full buffer may hide more, so the loop goes round
                    // again.
                    if (z_.avail_out != 0) break;
                }
            } while (left > 0);
            return {};
        });
    }

    // Zeroed so that zlib sees null allocator hooks and uses its defaults. zlib's internal state
    // points back to this struct, so the encoder must stay at one address after init.
    z_stream z_{};
    bool ready_ = false;
    bool finished_ = false;
};

class BrotliEncoder final : public Encoder {
public:
    error_code init(std::optional<std::uint64_t> size_hint) {
        // Null allocator arguments select brotli's default malloc and free.
        state_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        if (!state_) return CompressionErrc::out_of_memory;
        // The library default (11) costs tens of times more CPU for a few
        // percent; quality 5 keeps on-the-fly compression near gzip's speed
        // while still beating its ratio.
        BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, 5);
        // The parameter is 32 bits wide, hence the cap: a 5 GiB body is announced as 1 GiB. It is
        // only a hint for tuning, so a total that differs does not make the stream fail.
        if (size_hint) {
            BrotliEncoderSetParameter(state_, BROTLI_PARAM_SIZE_HINT,
                                      static_cast<std::uint32_t>(std::min<std::uint64_t>(*size_hint, 1u << 30)));
        }
        return {};
    }
    ~BrotliEncoder() override {
        if (state_) BrotliEncoderDestroyInstance(state_);
    }

    error_code write(std::string_view input, std::string& out) override {
        return run(input, BROTLI_OPERATION_PROCESS, out);
    }
    error_code flush(std::string& out) override { return run({}, BROTLI_OPERATION_FLUSH, out); }
    error_code finish(std::string& out) override { return run({}, BROTLI_OPERATION_FINISH, out); }

private:
    error_code run(std::string_view input, BrotliEncoderOperation op, std::string& out) {
        if (finished_) return CompressionErrc::already_finished;
        return guarded([&]() -> error_code {
            std::size_t avail_in = input.size();
            auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
            for (;;) {
                // No output buffer: the encoder keeps its own, taken below
                // without an extra copy on its side.
                std::size_t avail_out = 0;
                if (!BrotliEncoderCompressStream(state_, op, &avail_in, &next_in, &avail_out, nullptr, nullptr))
                    return CompressionErrc::codec_failed;
                // Everything pending is drained before the next compress call, since with no
                // output buffer this is the only way bytes leave the encoder.
                while (BrotliEncoderHasMoreOutput(state_)) {
                    std::size_t size = 0;
                    const std::uint8_t* data = BrotliEncoderTakeOutput(state_, &size);
                    // Copied at once because the pointer from BrotliEncoderTakeOutput is valid
                    // only until the next call on the encoder.
                    out.append(reinterpret_cast<const char*>(data), size);
                }
                // Finishing repeats until the encoder reports its end. Processing and flushing are
                // complete once the input is consumed, because the loop above has already emptied
                // the output.
                if (op == BROTLI_OPERATION_FINISH) {
                    if (BrotliEncoderIsFinished(state_)) {
                        finished_ = true;
                        break;
                    }
                } else if (avail_in == 0) {
                    break;
                }
            }
            return {};
        });
    }

    BrotliEncoderState* state_ = nullptr;
    bool finished_ = false;
};

class ZstdEncoder final : public Encoder {
public:
    // Unlike brotli's hint, the pledged size is binding: zstd fails when the frame ends with a
    // different total, which would surface as codec_failed. Pass a value only when it is exact.
    error_code init(std::optional<std::uint64_t> exact_size) {
        cctx_ = ZSTD_createCCtx();
        if (!cctx_) return CompressionErrc::out_of_memory;
        // The level stays the library default (3).
        if (exact_size && ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx_, *exact_size)))
            return CompressionErrc::codec_failed;
        return {};
    }
    // ZSTD_freeCCtx accepts null, so a failed init needs no check here.
    ~ZstdEncoder() override { ZSTD_freeCCtx(cctx_); }

    error_code write(std::string_view input, std::string& out) override { return run(input, ZSTD_e_continue, out); }
    error_code flush(std::string& out) override { return run({}, ZSTD_e_flush, out); }
    error_code finish(std::string& out) override { return run({}, ZSTD_e_end, out); }

private:
    error_code run(std::string_view input, ZSTD_EndDirective directive, std::string& out) {
        if (finished_) return CompressionErrc::already_finished;
        return guarded([&]() -> error_code {
            // zstd advances pos in this struct, so it sits outside the loop and each round resumes
            // where the last one stopped.
            ZSTD_inBuffer in{input.data(), input.size(), 0};
            for (;;) {
                std::size_t room = 0;
                const std::size_t old = out.size();
                unsigned char* dst = grow(out, output_step, room);
                ZSTD_outBuffer buffer{dst, room, 0};
                const std::size_t remaining = ZSTD_compressStream2(cctx_, &buffer, &in, directive);
                out.resize(old + buffer.pos);
                if (ZSTD_isError(remaining)) {
                    return ZSTD_getErrorCode(remaining) == ZSTD_error_memory_allocation
                               ? CompressionErrc::out_of_memory
                               : CompressionErrc::codec_failed;
                }
                if (directive == ZSTD_e_continue) {
                    // Consumed input may still sit inside the context at this point; a later
                    // write, flush or finish brings it out.
                    if (in.pos == in.size) break;
                } else if (remaining == 0) {
                    if (directive == ZSTD_e_end) finished_ = true;
                    break;
                }
            }
            return {};
        });
    }

    ZSTD_CCtx* cctx_ = nullptr;
    bool finished_ = false;
};

// `exact_size` is the total input when known in advance; it lets brotli and
// zstd pick their parameters and puts the size in the zstd frame header.
std::unique_ptr<Encoder> create_encoder(Coding coding, std::optional<std::uint64_t> exact_size,
                                        error_code& ec) noexcept {
    // Either an encoder is returned with ec clear, or null with ec set. When init fails, the local
    // pointer destroys the half-built encoder, which its destructor can handle.
    ec = {};
    try {
        switch (coding) {
            case Coding::gzip:
            case Coding::deflate: {
                auto e = std::make_unique<ZlibEncoder>();
                // The size is not passed on here, as ZlibEncoder has no use for it.
                ec = e->init(coding == Coding::gzip);
                if (!ec) return e;
                return nullptr;
            }
            case Coding::br: {
                auto e = std::make_unique<BrotliEncoder>();
                ec = e->init(exact_size);
                if (!ec) return e;
                return nullptr;
            }
            case Coding::zstd: {
                auto e = std::make_unique<ZstdEncoder>();
                ec = e->init(exact_size);
                if (!ec) return e;
                return nullptr;
            }
            // Identity has no encoder, so it leaves the switch and is reported as
            // unsupported_coding; callers have to send such bodies unchanged themselves.
            case Coding::identity: break;
        }
        ec = CompressionErrc::unsupported_coding;
    } catch (const std::bad_alloc&) {
        ec = CompressionErrc::out_of_memory;
    }
    return nullptr;
}

}  // namespace

bool compressible_media_type(std::string_view content_type) {
    // Parameters are cut off first, so "text/html; charset=utf-8" is judged as "text/html".
    // Without a semicolon, find returns npos and the whole value is kept.
    const std::string_view type = trim(content_type.substr(0, content_type.find(';')));
    // gRPC has compression of its own at message level. The "+" in the prefix limits the match to
    // forms like "application/grpc+proto", so "application/grpc-web" is not caught.
    if (tessel::iequals(type, "application/grpc") || istarts_with(type, "application/grpc+")) return false;
    // SVG is XML text and shrinks well, unlike the common raster formats, which are already
    // compressed.
    if (istarts_with(type, "image/")) return tessel::iequals(type, "image/svg+xml");
    // An encoder can hold input back until it is flushed, which would delay events meant to arrive
    // at once.
    if (tessel::iequals(type, "text/event-stream")) return false;
    return true;
}

bool worth_compressing(std::optional<std::uint64_t> body_size, std::string_view content_type) {
    // A body of unknown size passes this test and is judged by type alone; one of exactly the
    // minimum size passes too.
    if (body_size && *body_size < min_compressible_size) return false;
    return compressible_media_type(content_type);
}

const boost::system::error_category& compression_category() {
    // Boost compares categories by address by default, so all errors must refer to this single
    // object. Initialising a local static is thread-safe.
    static const CompressionCategory category;
    return category;
}

// Boost finds this through argument-dependent lookup, which is what lets the functions above
// return a bare CompressionErrc as an error_code.
error_code make_error_code(CompressionErrc e) { return {static_cast<int>(e), compression_category()}; }

std::unique_ptr<Encoder> make_encoder(Coding coding, error_code& ec) {
    // The total is unknown when streaming, so brotli gets no size hint and zstd no pledged size.
    return create_encoder(coding, std::nullopt, ec);
}

std::string compress_text(Coding coding, std::string_view text, error_code& ec) {
    auto encoder = create_encoder(coding, text.size(), ec);
    if (!encoder) return {};
    std::string out;
    // The reservation can throw as well, so it sits inside the guard. A text of 300,000 bytes
    // reserves 100,064, and grow can then offer all of that to zlib or zstd in the first call.
    ec = guarded([&]() -> error_code {
        // Text compresses to well under half; one step beyond avoids most regrowth.
        out.reserve(text.size() / 3 + 64);
        if (auto e = encoder->write(text, out)) return e;
        return encoder->finish(out);
    });
    // Partial output is dropped, so a failure yields an empty string with ec set. Callers should
    // test ec and not the string.
    if (ec) return {};
    return out;
}

}  // namespace quarlet
