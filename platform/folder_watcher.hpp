#pragma once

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

    // Fails when the folder itself cannot be watched. Once this returns, the
    // whole tree is watched.
    static Result<std::unique_ptr<FolderWatcher>> start(const std::filesystem::path& folder, Callback callback);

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
