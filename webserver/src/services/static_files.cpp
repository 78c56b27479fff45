#include "services/static_files.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "common/text.hpp"
#include "encoding/accept_encoding.hpp"
#include "http/date.hpp"
#include "support/lru_cache.hpp"
#include "services/mime_types.hpp"

namespace quarlet {
namespace {

using tessel::trim;

// Whole contents of small files are kept, so a hot file costs one stat().
constexpr std::uint64_t small_file_limit = 256 * 1024;

using tessel::files::FileStamp;
using tessel::files::ReadableFile;

struct CachedFile {
    FileStamp stamp;
    std::string identity;
    std::string last_modified;
    SharedText data;
};

LruCache<CachedFile>& small_file_cache() {
    static LruCache<CachedFile> cache(64 * 1024 * 1024);
    return cache;
}

// Each worker keeps the small files it served last, so that a hot file is
// found without the lock of the shared cache (taken by every worker on
// every request otherwise). Entries are checked against the file's stamp
// all the same; only files up to `front_file_limit` are kept here.
constexpr std::size_t front_slots = 16;
constexpr std::uint64_t front_file_limit = 64 * 1024;

struct FrontCache {
    std::array<std::pair<std::string, std::shared_ptr<const CachedFile>>, front_slots> slots;
    std::size_t next = 0;

    std::shared_ptr<const CachedFile> find(const std::string& file) const {
        for (const auto& [key, entry] : slots) {
            if (entry && key == file) return entry;
        }
        return nullptr;
    }
    void keep(const std::string& file, std::shared_ptr<const CachedFile> entry) {
        if (entry && entry->data->size() > front_file_limit) entry = nullptr;
        for (auto& [key, held] : slots) {
            if (held && key == file) {
                held = std::move(entry);
                return;
            }
        }
        if (!entry) return;
        auto& slot = slots[next];
        next = (next + 1) % front_slots;
        slot.first = file;
        slot.second = std::move(entry);
    }
};

FrontCache& front_cache() {
    thread_local FrontCache cache;
    return cache;
}

std::shared_ptr<const CachedFile> find_small_file(const std::string& file) {
    auto& front = front_cache();
    if (auto entry = front.find(file)) return entry;
    auto entry = small_file_cache().find(file);
    front.keep(file, entry);
    return entry;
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

class StaticFolder {
public:
    explicit StaticFolder(StaticFolderOptions options)
        : options_(std::move(options)), folder_(options_.folder.empty() ? std::string(".") : options_.folder.string()) {}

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
        std::string file = relative->empty() ? folder_ : folder_ + "/" + *relative;

        auto stamp = tessel::files::stamp_of(file.c_str());
        if (!stamp) return empty_response(http::status::not_found);
        if (stamp->kind == FileStamp::Kind::folder) {
            if (!path.ends_with('/')) return redirect_to_folder(request);
            file += "/index.html";
            stamp = tessel::files::stamp_of(file.c_str());
            if (!stamp) return empty_response(http::status::not_found);
        } else if (path.ends_with('/') && !relative->empty()) {
            // "page.html/" names a folder that is not there; answering with
            // the file would give one page two addresses and break its
            // relative links.
            return empty_response(http::status::not_found);
        }
        if (!stamp->regular()) return empty_response(http::status::not_found);

        const std::string_view content_type = mime_type_for(file);
        std::string_view coding;
        if (options_.precompressed) {
            if (const auto accept = request.headers[http::field::accept_encoding]; !accept.empty()) {
                for (const auto& [c, suffix] : {std::pair{Coding::br, ".br"}, std::pair{Coding::gzip, ".gz"}}) {
                    if (!accepts_coding(accept, c)) continue;
                    std::string candidate = file + suffix;
                    if (const auto variant = tessel::files::stamp_of(candidate.c_str()); variant && variant->regular()) {
                        file = std::move(candidate);
                        stamp = variant;
                        coding = coding_name(c);
                        break;
                    }
                }
            }
        }
        return serve_file(request, file, *stamp, content_type, coding);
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

    static Response serve_file(const Request& request, const std::string& file, const FileStamp& stamp,
                               std::string_view content_type, std::string_view coding) {
        const std::uint64_t size = stamp.size;
        // A small file seen before carries its formatted texts with it.
        std::shared_ptr<const CachedFile> cached;
        if (size <= small_file_limit) {
            cached = find_small_file(file);
            if (cached && !(cached->stamp == stamp)) cached = nullptr;
        }
        std::string formatted_date;
        if (!cached) formatted_date = format_http_date(stamp.modified_seconds());
        const std::string_view last_modified = cached ? std::string_view(cached->last_modified) : formatted_date;

        Response r;
        r.headers.set(http::field::content_type, content_type);
        if (!coding.empty()) {
            r.headers.set(http::field::content_encoding, coding);
            r.headers.set(http::field::vary, "accept-encoding");
        }
        r.headers.set(http::field::last_modified, last_modified);
        r.headers.set(http::field::accept_ranges, "bytes");

        if (request.headers.count(http::field::if_none_match) == 0) {
            const auto ims = request.headers[http::field::if_modified_since];
            if (!ims.empty()) {
                if (const auto since = parse_http_date(ims); since && stamp.modified_seconds() <= *since) {
                    r.status = http::status::not_modified;
                    return r;
                }
            }
        }

        ByteRange range{0, size};
        RangeOutcome outcome = RangeOutcome::whole;
        if (const auto header = request.headers[http::field::range]; !header.empty()) {
            const auto if_range = request.headers[http::field::if_range];
            const bool range_applies = if_range.empty() || if_range == last_modified;
            if (range_applies) outcome = parse_range(header, size, range);
        }
        if (outcome == RangeOutcome::unsatisfiable) {
            Response refused = empty_response(http::status::range_not_satisfiable);
            refused.headers.set(http::field::content_range, fmt::format("bytes */{}", size));
            return refused;
        }
        if (outcome == RangeOutcome::whole && size <= small_file_limit) {
            if (!cached) cached = load_small_file(file, stamp, std::move(formatted_date));
            if (!cached) return empty_response(http::status::not_found);
            r.body = cached->data;
            r.cache_identity = cached->identity;
            return r;
        }
        auto opened = ReadableFile::open(file);
        if (!opened) return empty_response(http::status::not_found);
        auto handle = std::make_shared<const ReadableFile>(std::move(*opened));
        if (outcome == RangeOutcome::partial) {
            r.status = http::status::partial_content;
            r.headers.set(http::field::content_range,
                          fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size));
        } else {
            r.cache_identity = identity_of(file, stamp);
        }
        r.body = FileRange{std::move(handle), range.first, range.length};
        return r;
    }

    static std::shared_ptr<const CachedFile> load_small_file(const std::string& file, const FileStamp& stamp,
                                                             std::string last_modified) {
        const auto opened = ReadableFile::open(file);
        if (!opened) return nullptr;
        const auto size = static_cast<std::size_t>(stamp.size);
        std::string data(size, '\0');
        std::size_t done = 0;
        while (done < size) {
            const auto n = opened->read_at(done, std::span(data).subspan(done));
            if (!n || *n == 0) break;
            done += *n;
        }
        data.resize(done);  // a file that shrank meanwhile is sent as read
        auto entry = std::make_shared<const CachedFile>(CachedFile{
            stamp, identity_of(file, stamp), std::move(last_modified), std::make_shared<const std::string>(std::move(data))});
        if (done == size) {
            small_file_cache().insert(file, entry, size + file.size() + 160, LruCache<CachedFile>::OnExisting::replace);
            front_cache().keep(file, entry);
        }
        return entry;
    }

    StaticFolderOptions options_;
    std::string folder_;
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
