#pragma once

// Tells a cache of one folder's files whether what it holds is still what
// the files hold, without looking at each file on every request: the folder
// is watched for every write (platform/folder_watcher), and every change in
// it moves a generation on. A cached file is served as it is while the
// generation it was read at is the current one and the watch has handled
// every change made before the request arrived.
//
// Where the watch cannot see a change, the cache looks at the file itself on
// every request, as it would without a watch: when no complete watch can be
// had (more folders than QUARLET_WATCH_FOLDERS allows, default 10,000; a
// file system that does not report every change; the system's limit of
// watches or watchers), when the folder itself has been moved, when its
// path names another folder now (a link re-pointed, a folder on the way
// renamed or made again), and for a
// file reached through a link, with another name outside the folder, or on
// another mount than the folder (one mounted inside after the watch began
// is not seen into).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tessel::platform {
class FolderWatcher;
}

namespace quarlet {

class ChangeWatch {
public:
    // Watches `folder` (a relative one is relative to the working folder).
    // Null when it cannot be watched completely.
    static std::shared_ptr<ChangeWatch> start(const std::filesystem::path& folder);
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // False once the watch may miss a change (see FolderWatcher::complete).
    bool complete() const;

    // The generation now. Taken before a file is looked at, and kept with
    // what was read: a change during the read moves it on.
    std::uint64_t generation() const { return state_->generation.load(std::memory_order_acquire); }

    // Whether the watch sees every change of `file` (a path as the cache
    // opens it, naming `relative` below the folder): no link on the way,
    // `links` (its link count) 1, so that it has no other name outside, and
    // on the folder's own mount.
    bool sees(const std::string& file, std::string_view relative, std::uint64_t links) const;

    // Whether nothing in the folder has changed since `generation` for a
    // request marked `arrival` (arrival_order; 0 when unknown): the watch is
    // complete and has handled every change made before the request came.
    // Looks at the watch's queue (one system call) only when no look has
    // begun since the request's mark.
    bool unchanged_since(std::uint64_t generation, std::uint64_t arrival);

    struct State {
        std::atomic<std::uint64_t> generation{1};
    };

private:
    ChangeWatch() = default;

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::unique_ptr<tessel::platform::FolderWatcher> watcher_;
    std::string given_;      // the folder as served, made absolute
    std::uint64_t device_ = 0;  // with `serial_`: the folder `given_` named at the start
    std::uint64_t serial_ = 0;
    std::string canonical_;  // the folder, links resolved, without a final "/"
    std::uint64_t mount_ = 0;  // the folder's mount (tessel::files::mount_of)
    // The number of the latest look that found the watch caught up.
    std::atomic<std::uint64_t> clean_look_{0};
};

}  // namespace quarlet
