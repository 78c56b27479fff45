#include "encoding/compression_layer.hpp"

#include <boost/asio/error.hpp>

#include <new>

#include "common/text.hpp"
#include "http/framing.hpp"

namespace quarlet {
namespace {

// Pieces read from a large file between two outputs of the stream.
constexpr std::size_t file_piece_size = 128 * 1024;
// Brotli gathers up to several MiB before it emits a block; flushing after
// this much silent input keeps a large file flowing to the client.
constexpr std::uint64_t file_flush_interval = 1u << 20;
// Roughly what a cache entry costs beyond its key and value.
constexpr std::size_t cache_entry_overhead = 128;

using Body = decltype(Response::body);

// Answers without a body, and ranges (a compressed range is no range of
// the file).
bool skipped_status(http::status status) {
    return framing::status_has_no_body(status) || status == http::status::partial_content;
}

// Adds "accept-encoding" to Vary, merging every Vary field into one; nothing
// to add when it is listed already or when Vary is "*".
void add_vary_accept_encoding(http::fields& headers) {
    std::string merged;
    const auto [first, last] = headers.equal_range(http::field::vary);
    for (auto it = first; it != last; ++it) {
        for (const std::string_view token : framing::list_elements(it->value())) {
            if (token == "*" || tessel::iequals(token, "accept-encoding")) return;
            if (!merged.empty()) merged += ", ";
            merged += token;
        }
    }
    if (!merged.empty()) merged += ", ";
    merged += "accept-encoding";
    headers.set(http::field::vary, merged);
}

void mark_encoded(Response& response, Coding coding) {
    response.headers.set(http::field::content_encoding, coding_name(coding));
    add_vary_accept_encoding(response.headers);
    // The length changes, and byte ranges of the original no longer apply.
    response.headers.erase(http::field::content_length);
    response.headers.erase(http::field::accept_ranges);
    response.stream_length.reset();
}

std::string cache_key(const std::string& identity, Coding coding, std::uint64_t offset, std::uint64_t length) {
    std::string key = identity;
    key += '\n';
    key += coding_name(coding);
    key += '\n';
    key += std::to_string(offset);
    key += '+';
    key += std::to_string(length);
    return key;
}

// The kept compressed form, when the body names its source and one is known.
std::optional<Body> cached(const std::string* key, CompressionCache& cache) {
    if (!key) return std::nullopt;
    if (SharedText hit = cache.find(*key)) return Body(std::move(hit));
    return std::nullopt;
}

// The compressed form of a whole body, kept when `key` is given; nullopt when
// compression fails (the caller then sends the body as it is).
std::optional<Body> compress_whole(std::string_view text, Coding coding, const std::string* key,
                                   CompressionCache& cache) noexcept {
    try {
        error_code ec;
        std::string compressed = compress_text(coding, text, ec);
        if (ec) return std::nullopt;
        if (!key) return Body(std::move(compressed));
        // Compressed outside the cache's lock; two workers racing on the same
        // file both compress once and the first stored copy is shared.
        return Body(cache.insert(*key, std::make_shared<const std::string>(std::move(compressed))));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<Body> compress_small_file(const FileRange& range, Coding coding, const std::string* key,
                                        CompressionCache& cache) noexcept {
    if (!range.file) return std::nullopt;
    try {
        std::string content(static_cast<std::size_t>(range.length), '\0');
        if (!range.file->read_exact_at(range.offset, content)) return std::nullopt;
        return compress_whole(content, coding, key, cache);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Passes an upstream stream on compressed. Every piece is flushed through so
// that a slow producer (a long poll, a log tail) reaches the client as soon
// as it speaks rather than when the encoder's buffers fill.
class CompressingStream final : public ByteStream {
public:
    CompressingStream(std::unique_ptr<ByteStream> inner, std::unique_ptr<Encoder> encoder)
        : inner_(std::move(inner)), encoder_(std::move(encoder)) {}

    asio::awaitable<tessel::Result<std::string_view>> next() override {
        out_.clear();
        if (done_) co_return std::string_view{};
        error_code ec;
        while (out_.empty()) {
            const auto piece = co_await inner_->next();
            if (!piece) {
                done_ = true;
                co_return piece;
            }
            if (piece->empty()) {
                done_ = true;
                ec = encoder_->finish(out_);
                break;
            }
            ec = encoder_->write(*piece, out_);
            if (!ec) ec = encoder_->flush(out_);
            if (ec) break;
        }
        if (ec) {
            done_ = true;
            co_return tessel::Error(ec.message());
        }
        co_return std::string_view(out_);
    }

private:
    std::unique_ptr<ByteStream> inner_;
    std::unique_ptr<Encoder> encoder_;
    std::string out_;
    bool done_ = false;
};

// A large file range compressed as it is sent: one piece read with pread at
// a time, so memory stays bounded whatever the file's size.
class CompressingFileStream final : public ByteStream {
public:
    CompressingFileStream(FileRange range, std::unique_ptr<Encoder> encoder)
        : range_(std::move(range)),
          position_(range_.offset),
          end_(range_.offset + range_.length),
          encoder_(std::move(encoder)),
          piece_(file_piece_size, '\0') {}

    asio::awaitable<tessel::Result<std::string_view>> next() override {
        out_.clear();
        if (done_) co_return std::string_view{};
        error_code ec;
        // Without flushing, the encoder may hold a piece's output back; read
        // on until something comes out.
        while (out_.empty() && !ec) {
            if (position_ == end_) {
                done_ = true;
                ec = encoder_->finish(out_);
                break;
            }
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), end_ - position_));
            // A file that got shorter since it was opened fails here.
            if (auto read = range_.file->read_exact_at(position_, std::span(piece_.data(), size)); !read) {
                done_ = true;
                co_return std::move(read).error();
            }
            position_ += size;
            silent_ += size;
            ec = encoder_->write(std::string_view(piece_.data(), size), out_);
            if (!ec && out_.empty() && silent_ >= file_flush_interval) ec = encoder_->flush(out_);
        }
        silent_ = 0;
        if (ec) {
            done_ = true;
            co_return tessel::Error(ec.message());
        }
        co_return std::string_view(out_);
    }

private:
    FileRange range_;
    std::uint64_t position_;
    std::uint64_t end_;
    std::uint64_t silent_ = 0;  // input written since the last output
    std::unique_ptr<Encoder> encoder_;
    std::string piece_;
    std::string out_;
    bool done_ = false;
};

// Replaces the body with its compressed form; false leaves the response
// untouched (nothing to do, or the codec could not start).
bool compress_body(Response& response, Coding coding, CompressionCache& cache) {
    std::optional<std::string> key_text;
    auto key = [&](std::uint64_t offset, std::uint64_t length) -> const std::string* {
        if (!response.cache_identity) return nullptr;
        key_text = cache_key(*response.cache_identity, coding, offset, length);
        return &*key_text;
    };

    std::optional<Body> result;
    if (const auto* text = std::get_if<std::string>(&response.body)) {
        const std::string* k = key(0, text->size());
        result = cached(k, cache);
        if (!result) result = compress_whole(*text, coding, k, cache);
    } else if (const auto* shared = std::get_if<SharedText>(&response.body)) {
        if (!*shared) return false;
        const std::string* k = key(0, (*shared)->size());
        result = cached(k, cache);
        if (!result) result = compress_whole(**shared, coding, k, cache);
    } else if (const auto* range = std::get_if<FileRange>(&response.body)) {
        if (range->length <= whole_file_limit) {
            // A hit needs neither the file nor the encoder.
            const std::string* k = key(range->offset, range->length);
            result = cached(k, cache);
            if (!result) result = compress_small_file(*range, coding, k, cache);
        } else if (range->file) {
            error_code ec;
            auto encoder = make_encoder(coding, ec);
            if (!encoder) return false;
            try {
                result = Body(std::make_unique<CompressingFileStream>(*range, std::move(encoder)));
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
    } else if (auto* stream = std::get_if<std::unique_ptr<ByteStream>>(&response.body)) {
        if (!*stream) return false;
        error_code ec;
        auto encoder = make_encoder(coding, ec);
        if (!encoder) return false;
        try {
            // The upstream is moved only once the allocation has succeeded.
            result = Body(std::make_unique<CompressingStream>(std::move(*stream), std::move(encoder)));
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    if (!result) return false;
    response.body = std::move(*result);
    return true;
}

}  // namespace

CompressionCache::CompressionCache(std::size_t capacity, std::size_t max_entry)
    : entries_(capacity), max_entry_(max_entry) {}

SharedText CompressionCache::find(const std::string& key) { return entries_.find(key); }

SharedText CompressionCache::insert(const std::string& key, SharedText value) {
    if (!value || value->size() > max_entry_) return value;
    return entries_.insert(key, value, value->size() + key.size() + cache_entry_overhead);
}

std::size_t CompressionCache::size_bytes() const { return entries_.size_bytes(); }

std::size_t CompressionCache::entry_count() const { return entries_.entry_count(); }

CompressionCache& CompressionCache::shared() {
    static CompressionCache cache;
    return cache;
}

namespace {

void compress_with(const Request& request, Response& response, CompressionCache& cache) {
    // Most often decided by the request alone.
    if (request.method == http::verb::head || skipped_status(response.status) || !response.has_body()) return;
    const Coding coding = negotiate_coding(request.headers);
    if (coding == Coding::identity) return;
    response.open_fields();
    if (response.headers.count(http::field::content_encoding) != 0 ||
        !worth_compressing(response.body_size(), response.headers[http::field::content_type])) {
        return;
    }
    if (compress_body(response, coding, cache)) mark_encoded(response, coding);
}

}  // namespace

void compress_in_place(const Request& request, Response& response) {
    compress_with(request, response, CompressionCache::shared());
}

asio::awaitable<Response> compress_response(const Request& request, Response response, CompressionCache& cache) {
    compress_with(request, response, cache);
    co_return response;
}

}  // namespace quarlet
