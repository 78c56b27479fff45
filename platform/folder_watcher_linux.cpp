#include "platform/folder_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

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
constexpr std::uint32_t folder_mask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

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
    int inotify_fd = -1;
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

    void report_error(Error error) {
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
            const int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), folder_mask);
            if (wd < 0) {
                const int error = errno;
                Error failure("cannot watch " + folder.string() + ": " + files::error_text(error));
                if (folder == top) return failure;
                // Gone, or replaced by a file, since it was listed.
                if (error != ENOENT && error != ENOTDIR) report_error(std::move(failure));
                continue;
            }
            const bool is_new = !folders.contains(wd);
            folders[wd] = folder;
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
            rescan();
            return;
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
            const ssize_t length = ::read(inotify_fd, buffer, sizeof buffer);
            if (length < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                callback(Error("cannot read folder changes: " + files::error_text(errno)));
                return;
            }
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                handle(*event);
            }
        }
    }
};

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(const fs::path& folder, Callback callback) {
    auto impl = std::make_unique<Impl>();
    impl->root = folder;
    impl->callback = std::move(callback);
    impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) return Error("cannot watch " + folder.string() + ": " + files::error_text(errno));
    impl->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->stop_fd < 0) return Error("cannot watch " + folder.string() + ": " + files::error_text(errno));
    if (auto status = impl->add_tree(folder, nullptr, nullptr); !status) return std::move(status).error();

    impl->running = true;
    try {
        impl->thread = std::thread([state = impl.get()] { state->run(); });
    } catch (const std::system_error& e) {
        return Error("cannot watch " + folder.string() + ": " + files::error_text(e.code()));
    }
    return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FolderWatcher::~FolderWatcher() {
    const std::uint64_t one = 1;
    // An eventfd write of 8 bytes cannot fail short of a full counter.
    [[maybe_unused]] const ssize_t written = ::write(impl_->stop_fd, &one, sizeof one);
    impl_->thread.join();
}

}  // namespace tessel::platform
