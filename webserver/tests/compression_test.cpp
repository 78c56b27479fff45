/*
 * Checks how a content coding is chosen from Accept-Encoding, which bodies are worth compressing,
 * and what the encoders produce. The negotiation and compressibility tests walk tables of inputs
 * and expected results, then some repeat the question with header fields added one at a time. The
 * codec tests compress generated text and read it back through the decoders of the support header,
 * so output counts as right only if a codec library can decode it. Failures come back as error
 * codes, which the tests check before they use any output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "encoding/accept_encoding.hpp"
#include "encoding/compression.hpp"
#include "compression_test_support.hpp"

namespace quarlet {
namespace {

using testing::decode;
using testing::javascript_like;
using testing::StreamDecoder;

// Identity is left out on purpose: it has no encoder, and StreamDecoder throws when built for it.
constexpr Coding all_codings[] = {Coding::gzip, Coding::deflate, Coding::br, Coding::zstd};

// On equal weights the cases pin the order br, zstd, gzip, deflate, with identity behind a coding
// of the same weight. "deflate, gzip" therefore gives gzip although deflate is named first.
TEST(Negotiation, ChoosesHighestQualityWithServerOrderOnTies) {
    struct Case {
        const char* header;
        Coding expected;
    };
    // Several rows only make sense against the wrong answer they rule out. In "br;q=0.5, br;q=1,
    // gzip;q=0.6" gzip wins with 0.6 over 0.5; if the later br counted, br would win with 1. In
    // "gzip;q=abc, deflate" a bad weight read as the default 1 would tie and give gzip. In
    // "br;q=1.5, gzip" dropping the element would give gzip.
    const Case cases[] = {
        {"", Coding::identity},
        {"gzip", Coding::gzip},
        {"GZip", Coding::gzip},
        {"x-gzip", Coding::gzip},
        {"deflate", Coding::deflate},
        {"deflate, gzip", Coding::gzip},
        {"gzip, deflate, br", Coding::br},
        {"gzip, deflate, br, zstd", Coding::br},
        {"zstd, gzip, deflate", Coding::zstd},
        {"br;q=0.5, gzip", Coding::gzip},
        {"br;q=0, gzip;q=0.1", Coding::gzip},
        {"gzip;q=0", Coding::identity},
        {"gzip;q=0.000", Coding::identity},
        {"*", Coding::br},
        {"*;q=0.5, gzip", Coding::gzip},
        {"*;q=0", Coding::identity},
        {"gzip;q=0, *", Coding::br},
        {"br;q=0, zstd;q=0, *;q=0.2", Coding::gzip},
        {"identity", Coding::identity},
        {"identity;q=1, gzip;q=0.5", Coding::identity},
        {"gzip;q=0.5, identity;q=0.5", Coding::gzip},
        {" \tgzip ; q = 0.8 ,br;q=0.7\t", Coding::gzip},
        {"br;Q=0.9, gzip;q=0.8", Coding::br},
        {"gzip;level=9;q=0.4, br;q=0.3", Coding::gzip},
        {"br;q=0.5, br;q=1, gzip;q=0.6", Coding::gzip},  // the first mention counts
        {"gzip;q=\"0.5\", deflate;q=0.4", Coding::gzip},
        {"br;q=0.001, gzip;q=0.0001", Coding::br},  // beyond three decimals is dropped
        {"br;q=1.5, gzip", Coding::br},
        {"gzip;q=abc", Coding::identity},  // unreadable weight: element skipped
        {"gzip;q=abc, deflate", Coding::deflate},
        {"gzip;q=, deflate;q=-1, zstd;q=0.5.5", Coding::identity},
        {"gzip;q", Coding::gzip},
        {",, ;q=1, gzip,", Coding::gzip},
        {"compress, unknown", Coding::identity},
        {"brotli, zst, gzip2", Coding::identity},
        {"zsTd", Coding::zstd},
        {"gzip;Q=0.5, BR", Coding::br},
    };
    for (const auto& c : cases) {
        // A copy of just the value's bytes on the heap, so that reading past
        // its end is caught (as it is in a request's buffer).
        const std::vector<char> value(c.header, c.header + std::strlen(c.header));
        // The quotes in the message keep blanks and the empty header visible when a row fails.
        EXPECT_EQ(negotiate_coding(std::string_view(value.data(), value.size())), c.expected) << '"' << c.header << '"';
    }
}

// The fields object keeps growing, because insert adds another field of the same name instead of
// replacing the first. Each expectation thus covers all values inserted so far, and the order of
// the steps matters.
TEST(Negotiation, JoinsEveryAcceptEncodingField) {
    boost::beast::http::fields headers;
    EXPECT_EQ(negotiate_coding(headers), Coding::identity);
    headers.insert(boost::beast::http::field::accept_encoding, "");
    EXPECT_EQ(negotiate_coding(headers), Coding::identity);
    headers.insert(boost::beast::http::field::accept_encoding, "gzip");
    EXPECT_EQ(negotiate_coding(headers), Coding::gzip);
    headers.insert(boost::beast::http::field::accept_encoding, "deflate, br;q=0.9");
    // The joined list is now gzip at 1, deflate at 1 and br at 0.9. Reading just the newest field
    // would give deflate, and reading just the first would hide the tie.
    EXPECT_EQ(negotiate_coding(headers), Coding::gzip);
    headers.insert(boost::beast::http::field::accept_encoding, "zstd");
    EXPECT_EQ(negotiate_coding(headers), Coding::zstd);
}

// Unlike negotiation, this asks about one coding by itself. Identity is acceptable without being
// named, until "identity;q=0" or an unanswered "*;q=0" rules it out; a coding's own entry outranks
// the wildcard, as "*;q=0, identity" shows.
TEST(Negotiation, TellsWhetherACodingIsAcceptable) {
    struct Case {
        const char* header;
        Coding coding;
        bool accepted;
    };
    const Case cases[] = {
        {"gzip", Coding::gzip, true},
        {"gzip", Coding::br, false},
        {"GZIP;q=0.1", Coding::gzip, true},
        {"gzip;q=0", Coding::gzip, false},
        {"*", Coding::br, true},
        {"br, *;q=0", Coding::gzip, false},
        {"br, *;q=0", Coding::br, true},
        {"gzip", Coding::identity, true},
        {"", Coding::identity, true},
        {"identity;q=0", Coding::identity, false},
        {"*;q=0", Coding::identity, false},
        {"*;q=0, identity", Coding::identity, true},
        {"gzip;q=bad", Coding::gzip, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accepts_coding(c.header, c.coding), c.accepted) << '"' << c.header << "\" " << coding_name(c.coding);
    }
    boost::beast::http::fields headers;
    EXPECT_FALSE(accepts_coding(headers, Coding::gzip));
    EXPECT_TRUE(accepts_coding(headers, Coding::identity));
    headers.insert(boost::beast::http::field::accept_encoding, "br");
    headers.insert(boost::beast::http::field::accept_encoding, "gzip;q=0.5");
    EXPECT_TRUE(accepts_coding(headers, Coding::gzip));
    EXPECT_FALSE(accepts_coding(headers, Coding::deflate));
}

// The size limit lies between 31 and 32 bytes, and an absent size does not stop compression. Types
// match without regard to case, blanks or parameters. The gRPC exclusion covers "application/grpc"
// and its "+" suffixes but not "application/grpc-web-text", so a plain prefix test would break
// that row.
TEST(Compressibility, SkipsTinyBodiesAndPrecompressedOrStreamingTypes) {
    struct Case {
        std::optional<std::uint64_t> size;
        const char* type;
        bool worth;
    };
    const Case cases[] = {
        {31, "text/html", false},
        {32, "text/html", true},
        {std::nullopt, "text/plain", true},
        {1000, "", true},
        {1000, "application/javascript; charset=utf-8", true},
        {1000, "application/grpc", false},
        {1000, "Application/GRPC+proto", false},
        {1000, "application/grpc+json; charset=utf-8", false},
        {1000, "application/grpc-web-text", true},
        {1000, "image/png", false},
        {1000, "IMAGE/JPEG", false},
        {1000, "image/svg+xml", true},
        {1000, "Image/SVG+XML; charset=utf-8", true},
        {1000, "text/event-stream", false},
        {std::nullopt, " Text/Event-Stream ;charset=utf-8", false},
    };
    for (const auto& c : cases) {
        // A row without a size prints as 0 in the failure message.
        EXPECT_EQ(worth_compressing(c.size, c.type), c.worth) << c.type << " " << c.size.value_or(0);
    }
}

TEST(Codecs, OneShotRoundTripsWithTheRightWrapper) {
    const std::string text = javascript_like(100'000);
    EXPECT_EQ(coding_name(Coding::gzip), "gzip");
    EXPECT_EQ(coding_name(Coding::deflate), "deflate");
    EXPECT_EQ(coding_name(Coding::br), "br");
    EXPECT_EQ(coding_name(Coding::zstd), "zstd");
    for (const Coding coding : all_codings) {
        SCOPED_TRACE(coding_name(coding));
        error_code ec;
        const std::string packed = compress_text(coding, text, ec);
        ASSERT_FALSE(ec) << ec.message();
        // The sample text is repetitive enough that even the weakest coding must halve it; output
        // that is merely stored would round-trip but fail here.
        EXPECT_LT(packed.size(), text.size() / 2);
        EXPECT_EQ(decode(coding, packed), text);
        // Stops the test before the byte checks below could index past a short result.
        ASSERT_GE(packed.size(), 4u);
        // Plain char may be signed, in which case 0x8b would compare as -117 and never match.
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(packed[i]); };
        switch (coding) {
            case Coding::gzip:
                EXPECT_EQ(byte(0), 0x1f);
                EXPECT_EQ(byte(1), 0x8b);
                break;
            case Coding::deflate:
                // The zlib wrapper: deflate method, 32 KiB window, header check.
                EXPECT_EQ(byte(0), 0x78);
                // The first two bytes, read as a big-endian number, must be a multiple of 31. For
                // example 0x78 0x9c is 30876, which is 31 * 996. Raw deflate data without the
                // wrapper would not be bound by this.
                EXPECT_EQ((byte(0) * 256 + byte(1)) % 31, 0);
                break;
            case Coding::zstd:
                // The frame header has to record the uncompressed size, which the one-shot call
                // knows in advance; a frame without it makes this function return a special value
                // instead.
                EXPECT_EQ(ZSTD_getFrameContentSize(packed.data(), packed.size()), text.size());
                break;
            // Brotli streams carry no signature to look for, so the round trip above is the whole
            // check.
            default: break;
        }
    }
}

TEST(Codecs, EmptyInputIsAValidEmptyStream) {
    for (const Coding coding : all_codings) {
        error_code ec;
        const std::string packed = compress_text(coding, {}, ec);
        ASSERT_FALSE(ec) << coding_name(coding);
        // Even an empty text needs the stream's own start and end; zero bytes would come back from
        // decode as "<truncated>".
        EXPECT_FALSE(packed.empty());
        EXPECT_EQ(decode(coding, packed), "") << coding_name(coding);
    }
}

// Asking for identity is answered with an error code and a null encoder, not an exception, so
// callers have to look before they dereference.
TEST(Codecs, IdentityHasNoEncoder) {
    error_code ec;
    EXPECT_EQ(make_encoder(Coding::identity, ec), nullptr);
    EXPECT_EQ(ec, CompressionErrc::unsupported_coding);
    const std::string packed = compress_text(Coding::identity, "text", ec);
    EXPECT_EQ(ec, CompressionErrc::unsupported_coding);
    EXPECT_TRUE(packed.empty());
}

// Each flush makes everything written so far decodable; the stream then ends
// cleanly, and a finished encoder refuses more input.
TEST(Codecs, FlushedPiecesDecodeAsTheyArrive) {
    const std::string text = javascript_like(200'000, 7);
    // Each entry is the end offset of a piece, so the pieces are 1, 39, 4960, 65000, 54959 and
    // 75041 bytes long. The offsets must rise and finish at the text's size, or the comparison
    // with the full text fails.
    const std::size_t cuts[] = {1, 40, 5000, 70'000, 124'959, text.size()};
    for (const Coding coding : all_codings) {
        SCOPED_TRACE(coding_name(coding));
        error_code ec;
        auto encoder = make_encoder(coding, ec);
        ASSERT_TRUE(encoder) << ec.message();
        StreamDecoder decoder(coding);
        std::size_t from = 0;
        for (const std::size_t to : cuts) {
            // A fresh string per piece means the decoder gets each compressed byte once. Both
            // write and flush put their output here, so flush has to keep what write left in it.
            std::string out;
            ASSERT_FALSE(encoder->write(std::string_view(text).substr(from, to - from), out));
            ASSERT_FALSE(encoder->flush(out));
            ASSERT_FALSE(out.empty());
            ASSERT_TRUE(decoder.feed(out));
            // Exactly the bytes written so far must be readable: fewer would mean that flush held
            // some back inside the encoder.
            EXPECT_EQ(decoder.output().size(), to);
            from = to;
        }
        std::string out;
        ASSERT_FALSE(encoder->flush(out));  // a second flush with nothing new is harmless
        ASSERT_FALSE(encoder->finish(out));
        ASSERT_TRUE(decoder.feed(out));
        EXPECT_TRUE(decoder.finished());
        EXPECT_EQ(decoder.output(), text);
        // The refusal has its own error code, so it can be told apart from a codec failure.
        EXPECT_EQ(encoder->write("more", out), CompressionErrc::already_finished);
    }
}

}  // namespace
}  // namespace quarlet
