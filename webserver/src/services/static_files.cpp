#include "services/static_files.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>
#include <variant>

#include "common/text.hpp"
#include "encoding/accept_encoding.hpp"
#include "http/date.hpp"
#include "services/change_watch.hpp"
#include "support/lru_cache.hpp"
#include "services/mime_types.hpp"
#include "support/log.hpp"

namespace quarlet {
namespace {

using tessel::trim;

// Whole contents of small files are kept, so that a hot file costs no read.
constexpr std::uint64_t small_file_limit = 256 * 1024;

using tessel::files::FileStamp;
using tessel::files::OpenFailure;
using tessel::files::ReadableFile;

// A small file as a request resolved it: the file read (the one asked for,
// its folder's index.html or a precompressed sibling), what it was read as
// and its contents.
struct CachedFile {
    FileStamp stamp;
    std::string file;
    std::string identity;
    std::string last_modified;
    std::string_view content_type;  // from the media-type table
    std::string_view coding;        // empty, or a coding's token
    SharedText data;
    // The fields of a whole answer with it, made once.
    std::shared_ptr<const PreparedFields> fields;
    // Whether the folder's change watch sees every change of the file, and
    // its generation when the file was looked at.
    bool watched = false;
    std::uint64_t generation = 0;
};

// Keyed by what a request names (see request_key), so that a watched file
// is found without a look at the disk.
LruCache<CachedFile>& small_file_cache() {
    static LruCache<CachedFile> cache(64 * 1024 * 1024);
    return cache;
}

// Each worker keeps the small files it served last, so that a hot file is
// found without the lock of the shared cache (taken by every worker on
// every request otherwise). Only files up to `front_file_limit` are kept
// here.
constexpr std::size_t front_slots = 16;
constexpr std::uint64_t front_file_limit = 64 * 1024;

struct FrontCache {
    std::array<std::pair<std::string, std::shared_ptr<const CachedFile>>, front_slots> slots;
    std::size_t next = 0;

    std::shared_ptr<const CachedFile> find(const std::string& key) const {
        for (const auto& [k, entry] : slots) {
            if (entry && k == key) return entry;
        }
        return nullptr;
    }
    void keep(const std::string& key, std::shared_ptr<const CachedFile> entry) {
        if (entry && entry->data->size() > front_file_limit) entry = nullptr;
        for (auto& [k, held] : slots) {
            if (held && k == key) {
                held = std::move(entry);
                return;
            }
        }
        if (!entry) return;
        auto& slot = slots[next];
        next = (next + 1) % front_slots;
        slot.first = key;
        slot.second = std::move(entry);
    }
};

FrontCache& front_cache() {
    thread_local FrontCache cache;
    return cache;
}

std::shared_ptr<const CachedFile> find_small_file(const std::string& key) {
    auto& front = front_cache();
    if (auto entry = front.find(key)) return entry;
    auto entry = small_file_cache().find(key);
    front.keep(key, entry);
    return entry;
}

// The answer for a file that was found but cannot be opened. One that has
// gone meanwhile is not found; for anything else the fault is the
// server's, not the request's (a file that exists is never "not found"),
// and it is logged.
Response unopened_file(const std::string& file, const tessel::Error& error, OpenFailure why) {
    if (why == OpenFailure::missing) return empty_response(http::status::not_found);
    log::event(log::Level::error, "webserver::serve", "opening {} failed: {}", file, error.message);
    return empty_response(why == OpenFailure::no_resources ? http::status::service_unavailable
                                                           : http::status::internal_server_error);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the request path below the mount point into a relative file path.
// nullopt when a segment would leave the folder or cannot name a file:
// "..", an encoded "/" or a NUL byte.
std::optional<std::string> relative_file_path(std::string_view path) {
    // Most paths need nothing of that: no escapes, no "." or ".." segments,
    // no empty ones.
    if (path.find_first_of(std::string_view("%\0", 2)) == std::string_view::npos &&
        path.find("/.") == std::string_view::npos && path.find("//") == std::string_view::npos) {
        if (path.starts_with('/')) path.remove_prefix(1);
        if (path.ends_with('/')) path.remove_suffix(1);
        return std::string(path);
    }
    std::string relative;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view raw = path.substr(pos, slash - pos);
        pos = slash + 1;
        std::string segment;
        segment.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
                segment.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
                i += 2;
            } else {
                segment.push_back(raw[i]);
            }
        }
        if (segment.find('\0') != std::string::npos || segment.find('/') != std::string::npos) return std::nullopt;
        if (segment == "..") return std::nullopt;
        if (segment.empty() || segment == ".") continue;
        if (!relative.empty()) relative.push_back('/');
        relative += segment;
    }
    return relative;
}

std::string_view strip_segments(std::string_view path, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto next = path.find('/', 1);
        if (next == std::string_view::npos) return {};
        path.remove_prefix(next);
    }
    return path;
}

std::string identity_of(const std::string& file, const FileStamp& stamp) {
    return fmt::format("{}|{}|{}|{}|{}", file, stamp.size, stamp.modified_ns, stamp.serial, stamp.device);
}

// Each read of a kept file is told apart from every other: two saves of one
// length within the file system's time step leave the same stamp, and the
// compressed forms must not take one for the other.
std::string read_identity(const std::string& file, const FileStamp& stamp) {
    static std::atomic<std::uint64_t> reads{0};
    return fmt::format("{}#{}", identity_of(file, stamp), reads.fetch_add(1, std::memory_order_relaxed));
}

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

enum class RangeOutcome { whole, partial, unsatisfiable };

bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// One byte range of a "bytes=" Range header. Several ranges, other units and
// malformed headers are ignored and the whole file is sent.
RangeOutcome parse_range(std::string_view header, std::uint64_t size, ByteRange& range) {
    header = trim(header);
    if (header.size() < 6 || !tessel::iequals(header.substr(0, 6), "bytes=")) return RangeOutcome::whole;
    const std::string_view range_set = trim(header.substr(6));
    if (range_set.find(',') != std::string_view::npos) return RangeOutcome::whole;
    const auto dash = range_set.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::whole;
    const std::string_view a = trim(range_set.substr(0, dash));
    const std::string_view b = trim(range_set.substr(dash + 1));
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (a.empty()) {
        std::uint64_t suffix = 0;
        if (!parse_number(b, suffix)) return RangeOutcome::whole;
        if (suffix == 0 || size == 0) return RangeOutcome::unsatisfiable;
        first = suffix >= size ? 0 : size - suffix;
        last = size - 1;
    } else {
        if (!parse_number(a, first)) return RangeOutcome::whole;
        if (b.empty()) {
            last = size == 0 ? 0 : size - 1;
        } else {
            if (!parse_number(b, last) || last < first) return RangeOutcome::whole;
            if (size > 0 && last >= size) last = size - 1;
        }
        if (first >= size) return RangeOutcome::unsatisfiable;
    }
    range.first = first;
    range.length = last - first + 1;
    return RangeOutcome::partial;
}

// The precompressed siblings a request accepts, best first.
constexpr std::array<std::pair<Coding, std::string_view>, 2> siblings{std::pair{Coding::br, std::string_view(".br")},
                                                                     std::pair{Coding::gzip, std::string_view(".gz")}};

// What a request resolved to on the disk.
struct Resolved {
    std::string file;
    std::string relative;  // below the folder
    FileStamp stamp;
    std::string_view content_type;
    std::string_view coding;
};

class StaticFolder {
public:
    explicit StaticFolder(StaticFolderOptions options)
        : options_(std::move(options)),
          folder_(options_.folder.empty() ? std::string(".") : options_.folder.string()),
          watch_(ChangeWatch::start(folder_)) {}

    asio::awaitable<Response> operator()(Request& request) const { co_return serve(request); }

private:
    Response serve(const Request& request) const {
        if (request.method != http::verb::get && request.method != http::verb::head) {
            Response r = empty_response(http::status::method_not_allowed);
            r.headers.set(http::field::allow, "GET,HEAD");
            return r;
        }
        const std::string_view path = request.path();
        const auto relative = relative_file_path(strip_segments(path, options_.mount_segments));
        if (!relative) return empty_response(http::status::not_found);
        const unsigned accepted = accepted_siblings(request);
        const std::string key = request_key(*relative, path.ends_with('/'), accepted);

        // A watched small file that has not changed is answered from memory.
        // (A watch that has become incomplete is as good as none.)
        ChangeWatch* watch = watch_ && watch_->complete() ? watch_.get() : nullptr;
        if (watch) {
            if (auto cached = find_small_file(key);
                cached && cached->watched && watch->unchanged_since(cached->generation, request.arrival)) {
                return answer(request, key, *cached, cached, nullptr);
            }
        }
        // Taken before the disk is looked at: a change meanwhile moves it on.
        const std::uint64_t generation = watch ? watch->generation() : 0;
        auto resolved = resolve(request, *relative, accepted);
        if (auto* refused = std::get_if<Response>(&resolved)) return std::move(*refused);
        auto& found = std::get<Resolved>(resolved);

        // A small file seen before carries its formatted texts with it. A
        // watched one that the watch could not vouch for is read again: an
        // unchanged stamp cannot tell two saves of one length within the
        // file system's time step apart.
        std::shared_ptr<const CachedFile> cached;
        if (found.stamp.size <= small_file_limit) {
            cached = find_small_file(key);
            const bool unchanged = cached && cached->stamp == found.stamp && cached->file == found.file;
            if (!unchanged || (watch && cached->watched)) cached = nullptr;
        }
        if (cached) return answer(request, key, *cached, cached, nullptr);
        CachedFile fresh;
        fresh.stamp = found.stamp;
        fresh.file = std::move(found.file);
        fresh.last_modified = format_http_date(found.stamp.modified_seconds());
        fresh.content_type = found.content_type;
        fresh.coding = found.coding;
        fresh.generation = generation;
        return answer(request, key, fresh, nullptr, watch, std::move(found.relative));
    }

    unsigned accepted_siblings(const Request& request) const {
        if (!options_.precompressed) return 0;
        const auto accept = request.headers[http::field::accept_encoding];
        if (accept.empty()) return 0;
        unsigned accepted = 0;
        for (std::size_t i = 0; i < siblings.size(); ++i) {
            if (accepts_coding(accept, siblings[i].first)) accepted |= 1u << i;
        }
        return accepted;
    }

    // What a request names: the file or folder, whether it asked for a
    // folder (a final "/") and which precompressed siblings it accepts.
    std::string request_key(const std::string& relative, bool folder, unsigned accepted) const {
        std::string key;
        key.reserve(folder_.size() + relative.size() + 3);
        key.push_back(static_cast<char>('0' + accepted));
        key += folder_;
        if (!relative.empty()) {
            key += '/';
            key += relative;
        }
        if (folder) key += '/';
        return key;
    }

    // Finds the file a request names on the disk, or the answer when there
    // is none to serve.
    std::variant<Response, Resolved> resolve(const Request& request, const std::string& relative,
                                             unsigned accepted) const {
        const std::string_view path = request.path();
        Resolved found;
        found.relative = relative;
        found.file = relative.empty() ? folder_ : folder_ + "/" + relative;
        auto stamp = tessel::files::stamp_of(found.file.c_str());
        if (!stamp) return empty_response(http::status::not_found);
        if (stamp->kind == FileStamp::Kind::folder) {
            if (!path.ends_with('/')) return redirect_to_folder(request);
            found.file += "/index.html";
            found.relative += found.relative.empty() ? "index.html" : "/index.html";
            stamp = tessel::files::stamp_of(found.file.c_str());
            if (!stamp) return empty_response(http::status::not_found);
        } else if (path.ends_with('/') && !relative.empty()) {
            // "page.html/" names a folder that is not there; answering with
            // the file would give one page two addresses and break its
            // relative links.
            return empty_response(http::status::not_found);
        }
        if (!stamp->regular()) return empty_response(http::status::not_found);

        found.content_type = mime_type_for(found.file);
        for (std::size_t i = 0; i < siblings.size(); ++i) {
            if ((accepted & (1u << i)) == 0) continue;
            const auto& [coding, suffix] = siblings[i];
            std::string candidate = found.file;
            candidate += suffix;
            if (const auto variant = tessel::files::stamp_of(candidate.c_str()); variant && variant->regular()) {
                found.file = std::move(candidate);
                found.relative += suffix;
                stamp = variant;
                found.coding = coding_name(coding);
                break;
            }
        }
        found.stamp = *stamp;
        return found;
    }

    // The target is the path with its final "/", starting with exactly one
    // "/": "//sub" names the folder "sub", and a browser reads a Location
    // "//sub/" as the host "sub". It also reads a backslash as a slash and
    // drops tabs and line breaks, so those (and the other control
    // characters) are sent percent-encoded; the folder lookup decodes them
    // again.
    static Response redirect_to_folder(const Request& request) {
        Response r = empty_response(http::status::temporary_redirect);
        std::string_view path = request.path();
        while (path.starts_with('/')) path.remove_prefix(1);
        std::string location = "/";
        for (const char c : path) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte == '\\' || byte < 0x20 || byte == 0x7F) {
                location += fmt::format("%{:02X}", byte);
            } else {
                location += c;
            }
        }
        // A target without a path (authority form) names the root folder.
        if (location.size() > 1) location += '/';
        if (const auto q = request.query()) {
            location += '?';
            location += *q;
        }
        r.headers.set(http::field::location, location);
        return r;
    }

    // Answers with the file `source` describes. `kept` is the cache's entry
    // for it when it can be used as it is; otherwise a small file that is
    // sent whole is read and kept, watched by `watch` when it sees it.
    Response answer(const Request& request, const std::string& key, const CachedFile& source,
                    std::shared_ptr<const CachedFile> kept, ChangeWatch* watch, std::string relative = {}) const {
        const FileStamp& stamp = source.stamp;
        const std::uint64_t size = stamp.size;
        Response r;
        if (request.headers.count(http::field::if_none_match) == 0) {
            const auto ims = request.headers[http::field::if_modified_since];
            if (!ims.empty()) {
                if (const auto since = parse_http_date(ims); since && stamp.modified_seconds() <= *since) {
                    r.status = http::status::not_modified;
                    r.headers = file_fields(source);
                    return r;
                }
            }
        }

        ByteRange range{0, size};
        RangeOutcome outcome = RangeOutcome::whole;
        if (const auto header = request.headers[http::field::range]; !header.empty()) {
            const auto if_range = request.headers[http::field::if_range];
            const bool range_applies = if_range.empty() || if_range == source.last_modified;
            if (range_applies) outcome = parse_range(header, size, range);
        }
        if (outcome == RangeOutcome::unsatisfiable) {
            Response refused = empty_response(http::status::range_not_satisfiable);
            refused.headers.set(http::field::content_range, fmt::format("bytes */{}", size));
            return refused;
        }
        if (outcome == RangeOutcome::whole && size <= small_file_limit) {
            if (!kept) {
                auto read = keep_small_file(key, source, watch, std::move(relative));
                if (auto* refused = std::get_if<Response>(&read)) return std::move(*refused);
                kept = std::get<std::shared_ptr<const CachedFile>>(std::move(read));
            }
            r.body = kept->data;
            r.cache_identity = kept->identity;
            r.prepared = kept->fields;
            return r;
        }
        r.headers = file_fields(source);
        OpenFailure why{};
        auto opened = ReadableFile::open(source.file, why);
        if (!opened) return unopened_file(source.file, opened.error(), why);
        auto handle = std::make_shared<const ReadableFile>(std::move(*opened));
        if (outcome == RangeOutcome::partial) {
            r.status = http::status::partial_content;
            r.headers.set(http::field::content_range,
                          fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size));
        } else {
            // Under a watch, any change since moves the generation on.
            r.cache_identity = watch ? fmt::format("{}|{}", identity_of(source.file, stamp), source.generation)
                                     : identity_of(source.file, stamp);
        }
        r.body = FileRange{std::move(handle), range.first, range.length};
        return r;
    }

    // The fields of every answer with the file (but a refused range).
    static http::fields file_fields(const CachedFile& source) {
        http::fields fields;
        fields.set(http::field::content_type, source.content_type);
        if (!source.coding.empty()) {
            fields.set(http::field::content_encoding, source.coding);
            fields.set(http::field::vary, "accept-encoding");
        }
        fields.set(http::field::last_modified, source.last_modified);
        fields.set(http::field::accept_ranges, "bytes");
        return fields;
    }

    // Reads the file `source` describes and keeps it under `key`; the
    // answer instead when it cannot be opened.
    static std::variant<std::shared_ptr<const CachedFile>, Response> keep_small_file(const std::string& key,
                                                                                     const CachedFile& source,
                                                                                     ChangeWatch* watch,
                                                                                     std::string relative) {
        auto entry = std::make_shared<CachedFile>(source);
        {
            OpenFailure why{};
            const auto opened = ReadableFile::open(entry->file, why);
            if (!opened) return unopened_file(entry->file, opened.error(), why);
            const auto size = static_cast<std::size_t>(entry->stamp.size);
            std::string data(size, '\0');
            std::size_t done = 0;
            while (done < size) {
                const auto n = opened->read_at(done, std::span(data).subspan(done));
                if (!n || *n == 0) break;
                done += *n;
            }
            data.resize(done);
            entry->identity = read_identity(entry->file, entry->stamp);
            entry->data = std::make_shared<const std::string>(std::move(data));
            entry->fields = std::make_shared<const PreparedFields>(file_fields(*entry));
            // A file that shrank meanwhile is sent as read but not kept.
            if (done != size) return std::shared_ptr<const CachedFile>(std::move(entry));
        }
        if (watch) entry->watched = watch->sees(entry->file, relative, entry->stamp.links);
        const std::size_t cost = entry->data->size() + entry->file.size() + key.size() + 200;
        std::shared_ptr<const CachedFile> kept = entry;
        small_file_cache().insert(key, kept, cost, LruCache<CachedFile>::OnExisting::replace);
        front_cache().keep(key, kept);
        return kept;
    }

    StaticFolderOptions options_;
    std::string folder_;
    std::shared_ptr<ChangeWatch> watch_;
};

}  // namespace

std::size_t count_segments(std::string_view mount_path) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < mount_path.size()) {
        while (pos < mount_path.size() && mount_path[pos] == '/') ++pos;
        if (pos >= mount_path.size()) break;
        ++n;
        while (pos < mount_path.size() && mount_path[pos] != '/') ++pos;
    }
    return n;
}

Service make_static_folder_service(StaticFolderOptions options) {
    auto folder = std::make_shared<const StaticFolder>(std::move(options));
    return [folder](Request& request) -> asio::awaitable<Response> { return (*folder)(request); };
}

}  // namespace quarlet
