#include "services/change_watch.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "net/arrival_order.hpp"
#include "platform/files.hpp"
#include "platform/folder_watcher.hpp"

namespace quarlet {
namespace {

namespace fs = std::filesystem;
using tessel::platform::FolderChange;
using tessel::platform::FolderWatcher;

constexpr std::size_t default_max_folders = 10'000;

// A tree of more folders than this is not watched (its files are looked at
// on every request instead): watches are a per-user budget that editors and
// other tools share.
std::size_t max_folders() {
    const char* text = std::getenv("QUARLET_WATCH_FOLDERS");
    if (text == nullptr || *text == '\0') return default_max_folders;
    std::size_t value = 0;
    const auto end = text + std::char_traits<char>::length(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end ? value : default_max_folders;
}

}  // namespace

std::shared_ptr<ChangeWatch> ChangeWatch::start(const fs::path& folder) {
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) return nullptr;
    const auto mount = tessel::files::mount_of(canonical);
    const auto stamp = tessel::files::stamp_of(canonical);
    if (!mount || !stamp) return nullptr;
    const std::size_t limit = max_folders();
    if (limit == 0) return nullptr;
    std::shared_ptr<ChangeWatch> watch(new ChangeWatch);
    // Any report, an error among them, may mean changed files.
    auto started = FolderWatcher::start(
        canonical,
        [state = watch->state_](tessel::Result<FolderChange>) {
            state->generation.fetch_add(1, std::memory_order_acq_rel);
        },
        FolderWatcher::Options{.every_write = true, .max_folders = limit});
    if (!started || !(*started)->complete()) return nullptr;
    watch->watcher_ = std::move(*started);
    watch->canonical_ = canonical.string();
    watch->mount_ = *mount;
    watch->given_ = fs::absolute(folder, ec).string();
    watch->device_ = stamp->device;
    watch->serial_ = stamp->serial;
    if (watch->canonical_.size() > 1 && watch->canonical_.back() == '/') watch->canonical_.pop_back();
    return watch;
}

ChangeWatch::~ChangeWatch() = default;

bool ChangeWatch::complete() const { return watcher_->complete(); }

bool ChangeWatch::sees(const std::string& file, std::string_view relative, std::uint64_t links) const {
    if (links != 1) return false;
    std::error_code ec;
    const fs::path resolved = fs::canonical(file, ec);
    if (ec) return false;
    const std::string& text = resolved.native();
    const std::size_t base = canonical_ == "/" ? 0 : canonical_.size();
    const bool inside = relative.empty() ? text == canonical_
                                         : text.size() == base + 1 + relative.size() &&
                                               text.compare(0, base, canonical_, 0, base) == 0 &&
                                               text[base] == '/' &&
                                               std::string_view(text).substr(base + 1) == relative;
    // A file system mounted inside after the watch began lies below a
    // folder that is watched, but its changes do not reach that watch.
    return inside && tessel::files::mount_of(resolved) == mount_;
}

bool ChangeWatch::unchanged_since(std::uint64_t generation, std::uint64_t arrival) {
    if (arrival == 0) arrival = arrival_order::mark();
    if (clean_look_.load(std::memory_order_acquire) <= arrival) {
        const std::uint64_t look = arrival_order::begin_look();
        if (!watcher_->caught_up()) return false;
        // The watch follows the folder, but requests follow its path: once
        // that names another folder, what is held may not be what is served.
        const auto now = tessel::files::stamp_of(given_.c_str());
        if (!now || now->device != device_ || now->serial != serial_) return false;
        std::uint64_t seen = clean_look_.load(std::memory_order_relaxed);
        while (seen < look && !clean_look_.compare_exchange_weak(seen, look, std::memory_order_acq_rel)) {
        }
    }
    // Read after the look, so that the changes it found handled are counted.
    return watcher_->complete() && this->generation() == generation;
}

}  // namespace quarlet
