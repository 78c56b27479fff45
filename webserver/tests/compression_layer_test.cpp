/*
 * Checks which responses the compression layer encodes, how it rewrites their headers, and how it
 * treats text, files and streams. Small helpers build a request and a response, apply() runs the
 * layer's coroutine on them, and the tests then inspect the headers and decode the body to compare
 * it with the plain text. Streamed results are drained by read_all(), which keeps the pieces apart
 * so that their number and borders can be checked. The last tests cover the reuse of compressed
 * forms and the cache's own limits.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>


#include <filesystem>
#include <vector>

#include "encoding/compression_layer.hpp"
#include "compression_test_support.hpp"
#include "test_support/temp_dir.hpp"

namespace quarlet {
namespace {

using testing::decode;
using testing::javascript_like;
using testing::run;
using testing::StreamDecoder;

constexpr Coding all_codings[] = {Coding::gzip, Coding::deflate, Coding::br, Coding::zstd};

// An empty `accept_encoding` leaves the header out altogether, which is how the table below gets
// its request without Accept-Encoding.
Request request_accepting(std::string_view accept_encoding, http::verb method = http::verb::get) {
    Request r;
    r.method = method;
    r.target = "/app.js";
    if (!accept_encoding.empty()) r.headers.set(http::field::accept_encoding, accept_encoding);
    return r;
}

// Sets Content-Length and Accept-Ranges so that tests can see whether the layer removes them.
// Callers that pass {} and then put in another body keep a Content-Length of "0".
Response text_body(std::string text, std::string_view type = "application/javascript") {
    Response r;
    r.headers.set(http::field::content_type, type);
    // Must come before the move below, which leaves `text` without its contents.
    r.headers.set(http::field::content_length, std::to_string(text.size()));
    r.headers.set(http::field::accept_ranges, "bytes");
    r.body = std::move(text);
    return r;
}

Response apply(const Request& request, Response response, CompressionCache& cache) {
    return run(compress_response(request, std::move(response), cache));
}

// Hands out fixed pieces, then optionally fails instead of ending.
class ScriptedStream final : public ByteStream {
public:
    // Pieces must not be empty, since an empty view means the end of the stream.
    explicit ScriptedStream(std::vector<std::string> pieces, std::optional<std::string> failure = {})
        : pieces_(std::move(pieces)), failure_(std::move(failure)) {}
    // The views point into pieces_, so they hold as long as the stream does. After the last piece
    // index_ stays put, so a failure is returned again on each further call; the test of upstream
    // errors relies on this.
    asio::awaitable<tessel::Result<std::string_view>> next() override {
        if (index_ < pieces_.size()) co_return std::string_view(pieces_[index_++]);
        if (failure_) co_return tessel::Error(*failure_);
        co_return std::string_view{};
    }

private:
    std::vector<std::string> pieces_;
    std::optional<std::string> failure_;
    std::size_t index_ = 0;
};

// The pieces up to the end, or up to a failure, whose text goes to `failure`.
asio::awaitable<std::vector<std::string>> read_all(ByteStream* stream, std::optional<std::string>* failure) {
    std::vector<std::string> pieces;
    for (;;) {
        const auto piece = co_await stream->next();
        // `failure` is written here and nowhere else, so after a normal end it keeps what the
        // caller had in it.
        if (!piece) {
            *failure = piece.error().message;
            break;
        }
        if (piece->empty()) break;
        // Copied, so the collected piece does not depend on what the stream does with its buffer
        // later.
        pieces.emplace_back(*piece);
    }
    co_return pieces;
}

// Reads both in-memory forms, an owned string and a shared text. Any other body marks the test as
// failed but lets it run on with an empty string, so callers also use this to check that the
// result is not a stream.
std::string body_text(const Response& response) {
    if (const auto* s = std::get_if<std::string>(&response.body)) return *s;
    if (const auto* s = std::get_if<SharedText>(&response.body)) return **s;
    ADD_FAILURE() << "body is not in memory (index " << response.body.index() << ")";
    return {};
}

// Offset and length are taken as given and not compared with the file, so a test can name a range
// that the file cannot deliver.
FileRange open_range(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
    auto file = tessel::files::ReadableFile::open(path);
    EXPECT_TRUE(file.ok()) << path;
    return FileRange{std::make_shared<const tessel::files::ReadableFile>(std::move(*file)), offset, length};
}

// Each row breaks one rule, or sits just on the other side of it. Most bodies are 4096 bytes so
// that size does not decide; the rows of 31 and 32 bytes mark the limit from both sides.
TEST(CompressionLayer, LeavesResponsesAloneWhenARuleSaysSo) {
    const std::string js = javascript_like(4096);
    struct Case {
        const char* name;
        http::verb method;
        const char* accept;
        http::status status;
        const char* content_type;
        const char* content_encoding;
        int body;  // 0 none, 1 text of `size`, 2 stream of `size` (0: unknown length)
        std::size_t size;
        bool compressed;
    };
    using S = http::status;
    using V = http::verb;
    const Case cases[] = {
        {"HEAD", V::head, "gzip", S::ok, "text/html", nullptr, 1, 4096, false},
        {"101", V::get, "gzip", S::switching_protocols, "text/html", nullptr, 1, 4096, false},
        {"102", V::get, "gzip", S::processing, "text/html", nullptr, 1, 4096, false},
        {"204", V::get, "gzip", S::no_content, "text/html", nullptr, 1, 4096, false},
        {"206", V::get, "gzip", S::partial_content, "text/html", nullptr, 1, 4096, false},
        {"304", V::get, "gzip", S::not_modified, "text/html", nullptr, 1, 4096, false},
        {"already encoded", V::get, "gzip", S::ok, "text/html", "br", 1, 4096, false},
        {"no body", V::get, "gzip", S::ok, "text/html", nullptr, 0, 0, false},
        {"31 bytes", V::get, "gzip", S::ok, "text/html", nullptr, 1, 31, false},
        {"short stream", V::get, "gzip", S::ok, "text/html", nullptr, 2, 20, false},
        {"grpc", V::post, "gzip", S::ok, "application/grpc", nullptr, 1, 4096, false},
        {"grpc+proto", V::post, "gzip", S::ok, "application/grpc+proto", nullptr, 1, 4096, false},
        {"png", V::get, "gzip", S::ok, "image/png", nullptr, 1, 4096, false},
        {"event stream", V::get, "gzip", S::ok, "text/event-stream; charset=utf-8", nullptr, 2, 0, false},
        {"no Accept-Encoding", V::get, "", S::ok, "text/html", nullptr, 1, 4096, false},
        {"identity only", V::get, "identity", S::ok, "text/html", nullptr, 1, 4096, false},
        {"gzip refused", V::get, "gzip;q=0, compress", S::ok, "text/html", nullptr, 1, 4096, false},
        // The other side of each rule.
        {"32 bytes", V::get, "gzip", S::ok, "text/html", nullptr, 1, 32, true},
        {"svg", V::get, "gzip", S::ok, "image/svg+xml", nullptr, 1, 4096, true},
        {"stream of unknown length", V::get, "gzip", S::ok, "text/plain", nullptr, 2, 0, true},
        {"404 page", V::get, "gzip", S::not_found, "text/html", nullptr, 1, 4096, true},
        {"POST answer", V::post, "gzip", S::created, "application/json", nullptr, 1, 4096, true},
    };
    // Can be shared by all rows because none sets a cache_identity, so no row can be answered with
    // the result of another.
    CompressionCache cache;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response response;
        response.status = c.status;
        response.headers.set(http::field::content_type, c.content_type);
        if (c.content_encoding) response.headers.set(http::field::content_encoding, c.content_encoding);
        if (c.body == 1) {
            response.body = js.substr(0, c.size);
            response.headers.set(http::field::content_length, std::to_string(c.size));
        } else if (c.body == 2) {
            // A size of 0 sends the whole text and leaves stream_length unset, which is the case
            // of a stream of unknown length.
            response.body = std::make_unique<TextStream>(js.substr(0, c.size ? c.size : js.size()));
            if (c.size) response.stream_length = c.size;
        }
        // Noted now because the response is moved away in the next step.
        const auto index_before = response.body.index();
        const Response out = apply(request_accepting(c.accept, c.method), std::move(response), cache);

        if (!c.compressed) {
            // Reading an absent field gives an empty string, so "" here stands for no
            // Content-Encoding. The row that is already encoded must keep its "br".
            EXPECT_EQ(out.headers[http::field::content_encoding], c.content_encoding ? c.content_encoding : "");
            EXPECT_EQ(out.headers.count(http::field::vary), 0u);
            EXPECT_EQ(out.body.index(), index_before);
            // Streams are compared by the kind of body alone; text must also keep its bytes and
            // its length.
            if (c.body == 1) {
                EXPECT_EQ(body_text(out), js.substr(0, c.size));
                EXPECT_EQ(out.headers[http::field::content_length], std::to_string(c.size));
            }
            continue;
        }
        EXPECT_EQ(out.headers[http::field::content_encoding], "gzip");
        EXPECT_EQ(out.headers[http::field::vary], "accept-encoding");
        // The old length counted the plain bytes and would be wrong for the encoded body; the same
        // holds for stream_length.
        EXPECT_EQ(out.headers.count(http::field::content_length), 0u);
        EXPECT_FALSE(out.stream_length);
        if (c.body == 1) {
            EXPECT_EQ(decode(Coding::gzip, body_text(out)), js.substr(0, c.size));
        }
    }
}

// Several Vary lines become one. Blanks and empty members go, so "Origin" and "Cookie , " give
// "Origin, Cookie, accept-encoding". An Accept-Encoding already listed is found whatever its case
// and not added twice, and "*" stays alone because it covers all headers.
TEST(CompressionLayer, MergesVaryAndDropsLengthAndRanges) {
    struct Case {
        std::vector<const char*> vary;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "accept-encoding"},
        {{"Origin"}, "Origin, accept-encoding"},
        {{"Origin", "Cookie , "}, "Origin, Cookie, accept-encoding"},
        {{"origin, Accept-Encoding"}, "origin, Accept-Encoding"},
        {{"*"}, "*"},
    };
    CompressionCache cache;
    for (const auto& c : cases) {
        Response response = text_body(javascript_like(1000));
        // insert() adds a further line, where set() would replace the one before; the row with two
        // values needs both.
        for (const char* v : c.vary) response.headers.insert(http::field::vary, v);
        const Response out = apply(request_accepting("br"), std::move(response), cache);
        EXPECT_EQ(out.headers[http::field::content_encoding], "br");
        EXPECT_EQ(out.headers.count(http::field::vary), 1u);
        EXPECT_EQ(out.headers[http::field::vary], c.expected);
        EXPECT_EQ(out.headers.count(http::field::content_length), 0u);
        // text_body() had set this field, so a count of 0 shows that the layer removed it.
        EXPECT_EQ(out.headers.count(http::field::accept_ranges), 0u);
        EXPECT_EQ(out.headers[http::field::content_type], "application/javascript");
    }
}

// Runs the same text through each coding twice, first as an owned string and then as a shared
// text, and expects it back unchanged.
TEST(CompressionLayer, RoundTripsInMemoryBodies) {
    const std::string text = javascript_like(150'000, 3);
    CompressionCache cache;
    for (const Coding coding : all_codings) {
        SCOPED_TRACE(coding_name(coding));
        const Request request = request_accepting(coding_name(coding));
        Response plain = apply(request, text_body(text), cache);
        // Without a cache identity the result is an owned string; with one it is a shared text, as
        // the reuse test below shows.
        ASSERT_TRUE(std::holds_alternative<std::string>(plain.body));
        EXPECT_EQ(plain.headers[http::field::content_encoding], coding_name(coding));
        EXPECT_EQ(decode(coding, body_text(plain)), text);

        Response shared_in = text_body({});
        shared_in.body = std::make_shared<const std::string>(text);
        Response shared = apply(request, std::move(shared_in), cache);
        EXPECT_EQ(decode(coding, body_text(shared)), text);
    }
    EXPECT_EQ(cache.entry_count(), 0u);  // nothing names its source
}

// The size of the range decides the form of the result: 300'000 characters come back in memory,
// about 3'000'000 as a stream.
TEST(CompressionLayer, CompressesSmallFilesWholeAndLargeFilesAsAStream) {
    tessel::testing::TempDir dir;
    const std::string small = javascript_like(300'000, 5);
    const std::string large = javascript_like(3'000'000, 11);
    const auto small_path = dir.write("small.js", small);
    const auto large_path = dir.write("large.js", large);
    CompressionCache cache;
    for (const Coding coding : all_codings) {
        SCOPED_TRACE(coding_name(coding));
        const Request request = request_accepting(coding_name(coding));

        Response small_response = text_body({});
        small_response.body = open_range(small_path, 0, small.size());
        const Response small_out = apply(request, std::move(small_response), cache);
        // body_text() reports a failure for a stream, so this line also checks that the small file
        // was compressed whole.
        EXPECT_EQ(decode(coding, body_text(small_out)), small);

        // An inner range, so that offsets matter.
        const std::uint64_t offset = 7, length = large.size() - 12;
        Response large_response = text_body({});
        // The range leaves out the first 7 bytes and the last 5, since 7 + (size - 12) = size - 5.
        // A reader that ignored either bound would fail the comparison at the end.
        large_response.body = open_range(large_path, offset, length);
        Response large_out = apply(request, std::move(large_response), cache);
        EXPECT_EQ(large_out.headers[http::field::content_encoding], coding_name(coding));
        auto* stream = std::get_if<std::unique_ptr<ByteStream>>(&large_out.body);
        // Checks both that the body is a stream and that the pointer is set, as the lines below
        // dereference it.
        ASSERT_TRUE(stream && *stream);
        EXPECT_FALSE(large_out.stream_length);
        std::optional<std::string> failure;
        const auto pieces = run(read_all(stream->get(), &failure));
        ASSERT_FALSE(failure) << *failure;
        // More than one piece shows that the output was not gathered into a single block.
        EXPECT_GT(pieces.size(), 1u);
        std::string joined;
        for (const auto& p : pieces) joined += p;
        // Would catch an encoder that merely wraps the text without shrinking it.
        EXPECT_LT(joined.size(), length / 2);
        EXPECT_EQ(decode(coding, joined), large.substr(offset, length));
    }
}

// Each upstream piece comes out as soon as it went in, before the upstream is
// asked for the next one; the stream then ends with the coding's trailer.
TEST(CompressionLayer, StreamsFlushEachPieceThrough) {
    // The pieces differ widely in size on purpose: a single "x" would stay inside an encoder that
    // is not flushed, and the long one must still come out as one piece.
    const std::vector<std::string> pieces = {"data: first event of a slow producer\n\n", "x",
                                             javascript_like(100'000, 9), "data: last\n\n"};
    CompressionCache cache;
    for (const Coding coding : all_codings) {
        SCOPED_TRACE(coding_name(coding));
        Response response;
        response.headers.set(http::field::content_type, "text/plain");
        response.body = std::make_unique<ScriptedStream>(pieces);
        // A coding without a q value counts as 1 and so beats gzip at 0.5. In the gzip round the
        // name appears twice and gzip is still chosen.
        const Request request = request_accepting("gzip;q=0.5, " + std::string(coding_name(coding)));
        Response out = apply(request, std::move(response), cache);
        EXPECT_EQ(out.headers[http::field::content_encoding], coding_name(coding));
        auto& stream = std::get<std::unique_ptr<ByteStream>>(out.body);
        std::optional<std::string> failure;
        const auto packed = run(read_all(stream.get(), &failure));
        ASSERT_FALSE(failure) << *failure;
        // Four pieces in, five out: one for each input and one that closes the coding. It is an
        // ASSERT because the loop below indexes `packed`.
        ASSERT_EQ(packed.size(), pieces.size() + 1);
        // One decoder takes all pieces, since together they form a single compressed stream and
        // not four separate ones.
        StreamDecoder decoder(coding);
        std::string expected;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            expected += pieces[i];
            ASSERT_TRUE(decoder.feed(packed[i]));
            // Equality after each piece is the proof of the flush: text held back by the encoder
            // would be missing here and turn up one piece later.
            EXPECT_EQ(decoder.output(), expected) << "after piece " << i;
        }
        // The closing piece ends the coding and adds no text.
        ASSERT_TRUE(decoder.feed(packed.back()));
        EXPECT_TRUE(decoder.finished());
        EXPECT_EQ(decoder.output(), expected);
    }
}

// The upstream delivers one piece and then fails; the reader must get that piece and then the
// upstream's own error text.
TEST(CompressionLayer, UpstreamErrorsEndTheStream) {
    CompressionCache cache;
    Response response;
    response.body = std::make_unique<ScriptedStream>(std::vector<std::string>{javascript_like(500)},
                                                     "Connection reset by peer");
    Response out = apply(request_accepting("gzip"), std::move(response), cache);
    auto& stream = std::get<std::unique_ptr<ByteStream>>(out.body);
    std::optional<std::string> failure;
    const auto packed = run(read_all(stream.get(), &failure));
    EXPECT_EQ(failure, "Connection reset by peer");
    // One piece and no closing one: the coding is not finished off after an error, so a cut-off
    // body does not look complete.
    EXPECT_EQ(packed.size(), 1u);
    // Not read again after the error.
    failure.reset();
    // The scripted stream would report its failure again if asked. An empty result without a
    // failure therefore shows that the layer remembers the error and ends by itself.
    EXPECT_TRUE(run(read_all(stream.get(), &failure)).empty());
    EXPECT_FALSE(failure);
}

// The range keeps the length the file had when it was opened, while the file itself gets shorter
// before the body is read.
TEST(CompressionLayer, FileThatShrinksEndsTheStreamWithAnError) {
    tessel::testing::TempDir dir;
    const std::string text = javascript_like(2'500'000);
    const auto path = dir.write("shrinking.js", text);
    CompressionCache cache;
    Response response = text_body({});
    response.body = open_range(path, 0, text.size());
    Response out = apply(request_accepting("zstd"), std::move(response), cache);
    // Must stand between apply() and read_all(): the layer has already chosen to stream, and the
    // reader then runs out of data at 1'000'000 bytes.
    std::filesystem::resize_file(path, 1'000'000);
    std::optional<std::string> failure;
    // The pieces read before the failure do not matter here and are dropped.
    run(read_all(std::get<std::unique_ptr<ByteStream>>(out.body).get(), &failure));
    EXPECT_EQ(failure, "unexpected end of file");
}

// When a file cannot be read for compression, the response falls back to the plain file range.
TEST(CompressionLayer, UnreadableSmallFileIsSentAsItIs) {
    CompressionCache cache;
    tessel::testing::TempDir dir;
    Response response = text_body({});
    // A folder opens for reading, but reading it fails.
    response.body = open_range(dir.path(), 0, 1000);
    const Response out = apply(request_accepting("gzip"), std::move(response), cache);
    EXPECT_TRUE(std::holds_alternative<FileRange>(out.body));
    // The headers must be untouched as well, so they may be rewritten only once the compression
    // has worked; a Content-Encoding left on a plain body would make it unreadable for the client.
    EXPECT_EQ(out.headers.count(http::field::content_encoding), 0u);
    EXPECT_EQ(out.headers[http::field::accept_ranges], "bytes");
}

TEST(CompressionLayer, ReusesCompressedFormsWhileTheIdentityHolds) {
    tessel::testing::TempDir dir;
    const std::string text = javascript_like(100'000, 21);
    const auto path = dir.write("app.js", text);
    CompressionCache cache;
    const Request gzip = request_accepting("gzip");
    // Sends the same file under a given identity and returns the shared text that came out. The
    // tests compare these pointers, not the bytes, to tell a cached form from a newly compressed
    // one.
    const auto serve = [&](const char* identity, const Request& request, bool with_file = true) {
        Response response = text_body({});
        // Without the file the pointer is null, so the request can be answered only from the
        // cache.
        response.body = FileRange{with_file ? open_range(path, 0, text.size()).file : nullptr, 0, text.size()};
        response.cache_identity = identity;
        Response out = apply(request, std::move(response), cache);
        // An EXPECT, because ASSERT macros return without a value and do not compile in a function
        // that returns one. The null returned below is then caught by the caller's ASSERT_TRUE.
        EXPECT_TRUE(std::holds_alternative<SharedText>(out.body));
        return std::holds_alternative<SharedText>(out.body) ? std::get<SharedText>(out.body) : nullptr;
    };

    const SharedText first = serve("/app.js|100000|t1", gzip);
    ASSERT_TRUE(first);
    EXPECT_EQ(decode(Coding::gzip, *first), text);
    // A hit needs neither the file nor the encoder.
    EXPECT_EQ(serve("/app.js|100000|t1", gzip, false), first);
    EXPECT_EQ(cache.entry_count(), 1u);

    // The same identity with another coding is an entry of its own, so a br client never gets the
    // gzip form.
    const SharedText br = serve("/app.js|100000|t1", request_accepting("br"));
    ASSERT_TRUE(br);
    EXPECT_NE(br, first);
    EXPECT_EQ(decode(Coding::br, *br), text);

    const SharedText changed = serve("/app.js|100000|t2", gzip);
    ASSERT_TRUE(changed);
    EXPECT_NE(changed, first);
    EXPECT_EQ(decode(Coding::gzip, *changed), text);
    // Three entries: gzip and br for t1, and gzip for t2. A changed identity adds a form and does
    // not remove the old one, which stays until it is evicted.
    EXPECT_EQ(cache.entry_count(), 3u);

    // In-memory bodies with an identity are kept too.
    Response a = text_body(text);
    a.cache_identity = "generated|1";
    Response b = text_body(text);
    b.cache_identity = "generated|1";
    const Response a_out = apply(gzip, std::move(a), cache);
    const Response b_out = apply(gzip, std::move(b), cache);
    // Equal pointers show that the second response took the form stored by the first.
    EXPECT_EQ(std::get<SharedText>(a_out.body), std::get<SharedText>(b_out.body));
}

// Checks the order of eviction, the total budget and the limit for a single entry, given to the
// constructor in that order.
TEST(CompressionCache, EvictsLeastRecentlyUsedWithinItsBudget) {
    const auto text = [](char c, std::size_t n) { return std::make_shared<const std::string>(n, c); };
    // Room for three 1000-byte entries with their bookkeeping, not four.
    CompressionCache cache(3 * 1200, 2000);
    const SharedText a = text('a', 1000);
    EXPECT_EQ(cache.insert("a", a), a);
    cache.insert("b", text('b', 1000));
    cache.insert("c", text('c', 1000));
    // The lookup moves "a" to the front, so "b" is now the oldest and is the one that makes room
    // for "d".
    EXPECT_EQ(cache.find("a"), a);  // now the most recent
    cache.insert("d", text('d', 1000));
    EXPECT_EQ(cache.entry_count(), 3u);
    EXPECT_EQ(cache.find("b"), nullptr);
    EXPECT_EQ(cache.find("a"), a);
    EXPECT_NE(cache.find("c"), nullptr);
    EXPECT_NE(cache.find("d"), nullptr);
    // The budget is 3600 bytes, so the bookkeeping of an entry may add up to 200 bytes to its
    // 1000.
    EXPECT_LE(cache.size_bytes(), 3u * 1200);

    // The first stored form wins; too large a form is passed through, not kept.
    const SharedText other = text('x', 1000);
    // The caller gets back the form already stored and should use that one, so that all share a
    // single copy.
    EXPECT_EQ(cache.insert("a", other), a);
    // One byte over the limit of 2000 for an entry. It would fit the total budget of 3600, so it
    // is the limit for single entries that keeps it out.
    const SharedText big = text('z', 2001);
    EXPECT_EQ(cache.insert("big", big), big);
    EXPECT_EQ(cache.find("big"), nullptr);
}

}  // namespace
}  // namespace quarlet
