#pragma once

// Content codings: deciding whether a body is worth compressing, and
// streaming encoders for each (the coding is chosen in accept_encoding).

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "encoding/accept_encoding.hpp"

namespace quarlet {

using boost::system::error_code;

// Bodies below this size grow rather than shrink once framed.
inline constexpr std::uint64_t min_compressible_size = 32;

// False for media types that are already compressed or must reach the client
// unbuffered (gRPC, raster images, server-sent events). Parameters are
// ignored and the comparison is case-insensitive.
bool compressible_media_type(std::string_view content_type);

// A body of unknown size counts as large enough.
bool worth_compressing(std::optional<std::uint64_t> body_size, std::string_view content_type);

enum class CompressionErrc {
    out_of_memory = 1,
    codec_failed,
    unsupported_coding,
    already_finished,
};
const boost::system::error_category& compression_category();
error_code make_error_code(CompressionErrc e);

}  // namespace quarlet

template <>
struct boost::system::is_error_code_enum<quarlet::CompressionErrc> : std::true_type {};

namespace quarlet {

// One compressed stream. Each call appends whatever output is ready to `out`
// and never throws; after an error the encoder is not used again.
class Encoder {
public:
    virtual ~Encoder() = default;
    // Compresses a piece; output may be held back until later.
    virtual error_code write(std::string_view input, std::string& out) = 0;
    // Emits everything written so far in a form the client can decode now.
    virtual error_code flush(std::string& out) = 0;
    // Ends the stream, emitting the rest and the trailer.
    virtual error_code finish(std::string& out) = 0;
};

// An encoder at the level meant for compressing on the fly; null with `ec`
// set for identity or when the library cannot set one up.
std::unique_ptr<Encoder> make_encoder(Coding coding, error_code& ec);

// The whole text compressed in one go; empty with `ec` set on failure.
std::string compress_text(Coding coding, std::string_view text, error_code& ec);

}  // namespace quarlet
