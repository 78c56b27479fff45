#include "platform/folder_watcher.hpp"

#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/files.hpp"

namespace tessel::platform {

namespace fs = std::filesystem;

namespace {

// A save is IN_CLOSE_WRITE (a writer closed the file) or IN_MOVED_TO (a file
// renamed into place: the editors' atomic save). IN_MODIFY is not asked for:
// it fires in the middle of a write, and as the last-write time is coarse, a
// complete save could then pass for a repeat of a half-written one.
// IN_DONT_FOLLOW with IN_ONLYDIR keeps links to folders out of the watch.
// The watched folder's own move or deletion ends a complete watch.
constexpr std::uint32_t folder_mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// Every write as it happens, truncations and metadata (times, permissions,
// links) included.
constexpr std::uint32_t every_write_mask = IN_MODIFY | IN_ATTRIB;

// File systems whose every change passes through this machine's kernel, so
// that a watch sees it. Network file systems, user-space ones (FUSE) and
// layered ones (a change made to a lower layer directly) are not among them.
bool reports_every_change(const char* folder) {
    struct statfs info {};
    if (::statfs(folder, &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case 0x2011BAB0:  // exFAT
        case MSDOS_SUPER_MAGIC:
        case 0x7366746e:  // NTFS (ntfs3)
        case 0x5346544e:  // NTFS (ntfs-3g is FUSE; this is the kernel's)
        case 0x3153464a:  // JFS
        case REISERFS_SUPER_MAGIC:
        case 0x482b:  // HFS+
        case 0xca451a4e:  // bcachefs
        case 0x2fc12fc1:  // ZFS
        case SQUASHFS_MAGIC:
        case ISOFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

bool is_same_or_below(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (const auto& part : folder) {
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

}  // namespace

struct FolderWatcher::Impl {
    fs::path root;
    Callback callback;
    Options options;
    int inotify_fd = -1;
    int root_wd = -1;
    // Odd while the thread handles what it read: see caught_up().
    std::atomic<std::uint64_t> handling{0};
    std::atomic<bool> complete{true};
    int stop_fd = -1;
    // Watch descriptor to folder. Filled by `start`, then the thread's alone.
    std::unordered_map<int, fs::path> folders;
    std::vector<Error> early_errors;  // found by `start`, reported by the thread
    bool running = false;
    std::thread thread;

    ~Impl() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (stop_fd >= 0) ::close(stop_fd);
    }

    void report(FolderChangeKind kind, std::vector<fs::path> paths) { callback(FolderChange{kind, std::move(paths)}); }

    void incomplete() { complete.store(false, std::memory_order_release); }

    void report_error(Error error) {
        incomplete();
        if (running) {
            callback(std::move(error));
        } else {
            early_errors.push_back(std::move(error));
        }
    }

    // Watches `top` and every folder below it. With `found`, collects the
    // entries of folders that were not watched before. With `seen`, collects
    // the descriptors of every folder watched now. Only a failure on `top`
    // itself is returned; one below is reported and skipped.
    Status add_tree(const fs::path& top, std::vector<fs::path>* found, std::unordered_set<int>* seen) {
        std::vector<fs::path> pending{top};
        while (!pending.empty()) {
            fs::path folder = std::move(pending.back());
            pending.pop_back();
            const std::uint32_t mask = folder_mask | (options.every_write ? every_write_mask : 0);
            const int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), mask);
            if (wd < 0) {
                const int error = errno;
                Error failure("cannot watch " + folder.string() + ": " + files::error_text(error));
                if (folder == top) return failure;
                // Gone, or replaced by a file, since it was listed.
                if (error != ENOENT && error != ENOTDIR) report_error(std::move(failure));
                continue;
            }
            const bool is_new = !folders.contains(wd);
            if (is_new && folders.size() >= options.max_folders) {
                ::inotify_rm_watch(inotify_fd, wd);
                Error failure("cannot watch " + folder.string() + ": more than " +
                              std::to_string(options.max_folders) + " folders to watch");
                if (folder == top && folders.empty()) return failure;
                report_error(std::move(failure));
                return success();
            }
            folders[wd] = folder;
            if (is_new && !reports_every_change(folder.c_str())) incomplete();
            if (seen != nullptr) seen->insert(wd);
            // Listed after the watch is in place, so nothing falls between.
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code type_ec;
                if (fs::is_directory(it->symlink_status(type_ec))) {
                    pending.push_back(it->path());
                } else if (found != nullptr && is_new) {
                    found->push_back(it->path());
                }
            }
        }
        return success();
    }

    void remove_tree(const fs::path& top) {
        for (auto it = folders.begin(); it != folders.end();) {
            if (is_same_or_below(it->second, top)) {
                ::inotify_rm_watch(inotify_fd, it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    // After the kernel's queue overflowed: events were lost, folders made
    // meanwhile among them, so the watches are made to match the tree again.
    void rescan() {
        std::unordered_set<int> seen;
        std::vector<fs::path> found;
        if (auto status = add_tree(root, &found, &seen); !status) report_error(std::move(status).error());
        for (auto it = folders.begin(); it != folders.end();) {
            if (!seen.contains(it->first)) {
                ::inotify_rm_watch(inotify_fd, it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
        if (!found.empty()) report(FolderChangeKind::present, std::move(found));
    }

    void handle(const inotify_event& event) {
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            report(FolderChangeKind::lost, {root});
            rescan();
            return;
        }
        if (event.wd == root_wd && (event.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0) {
            // The tree is no longer where it was watched: what is there now
            // (if anything) is not watched.
            incomplete();
            root_wd = -1;
            report(FolderChangeKind::removed, {root});
        }
        if ((event.mask & IN_IGNORED) != 0) {
            folders.erase(event.wd);
            return;
        }
        const auto folder = folders.find(event.wd);
        if (folder == folders.end() || event.len == 0) return;
        fs::path path = folder->second / event.name;

        if ((event.mask & IN_ISDIR) != 0) {
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                // Files may be saved into a new folder before its watch is in
                // place; they are reported as found.
                std::vector<fs::path> found;
                (void)add_tree(path, &found, nullptr);
                report(FolderChangeKind::created, {path});
                if (!found.empty()) report(FolderChangeKind::present, std::move(found));
            } else if ((event.mask & IN_MOVED_FROM) != 0) {
                // Watches follow the folder, wherever it went.
                remove_tree(path);
                report(FolderChangeKind::removed, {path});
            } else if ((event.mask & IN_DELETE) != 0) {
                report(FolderChangeKind::removed, {path});
            }
            return;
        }
        if ((event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0) {
            report(FolderChangeKind::modified, {path});
        } else if ((event.mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
            report(FolderChangeKind::written, {path});
        } else if ((event.mask & IN_CREATE) != 0) {
            report(FolderChangeKind::created, {path});
        } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
            report(FolderChangeKind::removed, {path});
        }
    }

    void run() {
        for (auto& error : early_errors) callback(std::move(error));
        early_errors.clear();
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{stop_fd, POLLIN, 0}, {inotify_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                callback(Error("cannot wait for folder changes: " + files::error_text(errno)));
                return;
            }
            if (fds[0].revents != 0) return;
            // From taking changes off the queue until they have been handed
            // over, the count is odd (see caught_up()).
            handling.fetch_add(1, std::memory_order_seq_cst);
            const ssize_t length = ::read(inotify_fd, buffer, sizeof buffer);
            const int read_error = errno;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                handle(*event);
            }
            handling.fetch_add(1, std::memory_order_seq_cst);
            if (length < 0 && read_error != EINTR && read_error != EAGAIN) {
                incomplete();
                callback(Error("cannot read folder changes: " + files::error_text(read_error)));
                return;
            }
        }
    }
};

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(const fs::path& folder, Callback callback) {
    return start(folder, std::move(callback), Options{});
}

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(const fs::path& folder, Callback callback,
                                                            Options options) {
    auto impl = std::make_unique<Impl>();
    impl->root = folder;
    impl->callback = std::move(callback);
    impl->options = options;
    impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) return Error("cannot watch " + folder.string() + ": " + files::error_text(errno));
    impl->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->stop_fd < 0) return Error("cannot watch " + folder.string() + ": " + files::error_text(errno));
    if (auto status = impl->add_tree(folder, nullptr, nullptr); !status) return std::move(status).error();
    for (const auto& [wd, path] : impl->folders) {
        if (path == folder) impl->root_wd = wd;
    }

    impl->running = true;
    try {
        impl->thread = std::thread([state = impl.get()] { state->run(); });
    } catch (const std::system_error& e) {
        return Error("cannot watch " + folder.string() + ": " + files::error_text(e.code()));
    }
    return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A change made before this call is in the system's queue, or the thread has
// taken it off: then the count was odd from before it took it until after
// it handed it over. The queue's own lock orders the thread's read and the
// look here, so seeing an empty queue and the same even count before and
// after means that every change taken off before has been handed over.
bool FolderWatcher::caught_up() const {
    const std::uint64_t before = impl_->handling.load(std::memory_order_seq_cst);
    if ((before & 1) != 0) return false;
    pollfd queue{impl_->inotify_fd, POLLIN, 0};
    if (::poll(&queue, 1, 0) != 0) return false;
    return impl_->handling.load(std::memory_order_seq_cst) == before;
}

bool FolderWatcher::complete() const { return impl_->complete.load(std::memory_order_acquire); }

FolderWatcher::~FolderWatcher() {
    const std::uint64_t one = 1;
    // An eventfd write of 8 bytes cannot fail short of a full counter.
    [[maybe_unused]] const ssize_t written = ::write(impl_->stop_fd, &one, sizeof one);
    impl_->thread.join();
}

}  // namespace tessel::platform
