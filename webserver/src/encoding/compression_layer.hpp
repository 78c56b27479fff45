#pragma once

// The innermost layer around every route: compresses the response body with
// the coding the request accepts best.

#include "encoding/compression.hpp"
#include "http/message.hpp"
#include "support/lru_cache.hpp"

#include <cstddef>
#include <string>

namespace quarlet {

// Compressed forms of bodies that name their source (`cache_identity`), so a
// file that has not changed is compressed once per coding. Bounded by total
// size, least recently used first out; safe to share between workers.
class CompressionCache {
public:
    static constexpr std::size_t default_capacity = 64u << 20;
    static constexpr std::size_t default_max_entry = 4u << 20;

    explicit CompressionCache(std::size_t capacity = default_capacity, std::size_t max_entry = default_max_entry);
    CompressionCache(const CompressionCache&) = delete;
    CompressionCache& operator=(const CompressionCache&) = delete;

    // The kept form, or null.
    SharedText find(const std::string& key);
    // Keeps `value` when it fits and returns what the cache now holds for
    // `key` (an equal entry stored first by another worker wins).
    SharedText insert(const std::string& key, SharedText value);

    std::size_t size_bytes() const;
    std::size_t entry_count() const;

    // The process-wide cache the server uses.
    static CompressionCache& shared();

private:
    LruCache<std::string> entries_;
    const std::size_t max_entry_;
};

// Bodies up to this size in a file are read and compressed whole (and can be
// cached); larger ones are compressed piece by piece as they are sent.
inline constexpr std::uint64_t whole_file_limit = 1u << 20;

// Compresses the body when the request accepts a coding and the response is
// worth it; otherwise leaves the response unchanged. A codec failure before
// anything is sent leaves the response uncompressed. The layer does all its
// work before the body is sent, with the process-wide cache.
void compress_in_place(const Request& request, Response& response);
// The same, with a cache of one's own, returning the response.
asio::awaitable<Response> compress_response(const Request& request, Response response, CompressionCache& cache);

}  // namespace quarlet
