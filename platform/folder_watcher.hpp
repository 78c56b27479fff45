#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "common/result.hpp"

namespace tessel::platform {

enum class FolderChangeKind {
    // A file or folder appeared.
    created,
    // A file's new content is complete: a writer closed it, or it was renamed
    // into place (the way many editors save).
    modified,
    // Files found in a folder that came under watch after it appeared: they
    // may have been written before their changes could be seen.
    present,
    // A file or folder went away, deleted or renamed elsewhere.
    removed,
    // With `every_write`: a file was written, truncated or had its metadata
    // changed; its content may not be complete yet.
    written,
    // Changes were lost (the system's queue of them overflowed): anything
    // in the tree may have changed.
    lost,
};

struct FolderChange {
    FolderChangeKind kind;
    std::vector<std::filesystem::path> paths;  // the watched folder joined with the relative path
};

// Watches a folder and every folder below it, also those made later, and
// reports changes on a thread of its own. Symbolic links to folders are not
// followed.
class FolderWatcher {
public:
    // Called on the watcher's thread with one change, or with an error that
    // concerns one subfolder (the watch goes on).
    using Callback = std::function<void(Result<FolderChange>)>;

    struct Options {
        // Report every write as it happens (`written`), not only saves: for
        // a cache that must never hand out what a file held before.
        bool every_write = false;
        // At most this many folders are watched; a larger tree is watched
        // only in part, which complete() tells.
        std::size_t max_folders = static_cast<std::size_t>(-1);
    };

    // Fails when the folder itself cannot be watched. Once this returns, the
    // whole tree is watched (or complete() is false).
    static Result<std::unique_ptr<FolderWatcher>> start(const std::filesystem::path& folder, Callback callback);
    static Result<std::unique_ptr<FolderWatcher>> start(const std::filesystem::path& folder, Callback callback,
                                                        Options options);

    // True when every change made in the tree before this call has been
    // handed to the callback and the callback has returned: none waits in
    // the system's queue and none is being handled. Never blocks (one look
    // at the queue); any thread.
    bool caught_up() const;

    // False once the watch may miss changes: a folder of the tree could not
    // be watched (the system's limit of watches, `max_folders`), lies on a
    // file system that does not report every change (a network or user-space
    // file system), or the watched folder itself was moved or deleted. Any
    // thread; once false it stays false.
    bool complete() const;

    // Stops the thread and releases the watches. A callback in progress is
    // waited for, so it must not block once its owner lets the watcher go.
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    struct Impl;

private:
    explicit FolderWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::platform
