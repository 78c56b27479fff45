// The folder watcher of the platform layer: what counts as a save, folders
// made and renamed after the start, a lost queue of changes, and the watch
// of every write that a cache relies on.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/folder_watcher.hpp"
#include "test_support/temp_dir.hpp"

namespace tessel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tessel::testing::TempDir;
using tessel::testing::write_file;

// Collects what the watcher reports; optionally holds its thread at the first
// report until released.
class Reports {
public:
    FolderWatcher::Callback callback() {
        return [this](Result<FolderChange> r) {
            if (!r) return;
            std::unique_lock lock(mutex_);
            changes_.push_back(std::move(r).value());
            changed_.notify_all();
            changed_.wait(lock, [this] { return !hold_; });
        };
    }

    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }

    // Waits for a report of one of `kinds` that names `path`; the reports
    // before it are returned through `before` and are not looked at again.
    bool wait_for(std::initializer_list<FolderChangeKind> kinds, const fs::path& path,
                  std::vector<FolderChange>* before = nullptr) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            for (; seen_ < changes_.size(); ++seen_) {
                const auto& c = changes_[seen_];
                if (std::find(kinds.begin(), kinds.end(), c.kind) != kinds.end() &&
                    std::find(c.paths.begin(), c.paths.end(), path) != c.paths.end()) {
                    ++seen_;
                    return true;
                }
                if (before) before->push_back(c);
            }
            return false;
        });
    }

    bool saw_any() {
        std::lock_guard lock(mutex_);
        return !changes_.empty();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FolderChange> changes_;
    std::size_t seen_ = 0;
    bool hold_ = false;
};

bool names(const std::vector<FolderChange>& changes, FolderChangeKind kind, const fs::path& path) {
    return std::any_of(changes.begin(), changes.end(), [&](const FolderChange& c) {
        return c.kind == kind && std::find(c.paths.begin(), c.paths.end(), path) != c.paths.end();
    });
}

TEST(FolderWatcher, RefusesAFolderThatIsNotThere) {
    TempDir dir;
    auto watcher = FolderWatcher::start(dir / "missing", [](Result<FolderChange>) {});
    ASSERT_FALSE(watcher);
    EXPECT_NE(watcher.error().message.find("No such file or directory"), std::string::npos) << watcher.error().message;
}

TEST(FolderWatcher, ASaveIsAWriterClosingTheFileOrARenameIntoPlace) {
    TempDir dir;
    const fs::path watched = dir / "w";
    fs::create_directories(watched / "sub");
    Reports reports;
    auto watcher = FolderWatcher::start(watched, reports.callback());
    ASSERT_TRUE(watcher) << watcher.error().message;

    // A write still in progress is no save yet.
    const fs::path half = watched / "sub" / "half.txt";
    const int fd = ::open(half.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "half", 4), 4);
    write_file(watched / "marker.txt", "m");
    std::vector<FolderChange> before;
    ASSERT_TRUE(reports.wait_for({FolderChangeKind::modified}, watched / "marker.txt", &before));
    EXPECT_TRUE(names(before, FolderChangeKind::created, half));
    EXPECT_FALSE(names(before, FolderChangeKind::modified, half));
    ::close(fd);
    EXPECT_TRUE(reports.wait_for({FolderChangeKind::modified}, half));

    // An editor's save: a new file renamed over the old one.
    write_file(dir / "save.tmp", "new");
    fs::rename(dir / "save.tmp", watched / "marker.txt");
    EXPECT_TRUE(reports.wait_for({FolderChangeKind::modified}, watched / "marker.txt"));

    fs::remove(half);
    EXPECT_TRUE(reports.wait_for({FolderChangeKind::removed}, half));
}

TEST(FolderWatcher, WatchesFoldersMadeOrRenamedLater) {
    TempDir dir;
    const fs::path watched = dir / "w";
    fs::create_directories(watched / "old");
    Reports reports;
    auto watcher = FolderWatcher::start(watched, reports.callback());
    ASSERT_TRUE(watcher) << watcher.error().message;

    // Saved at once: before its folder's watch is in place the file is
    // found, after it saved.
    const auto saved_or_found = {FolderChangeKind::modified, FolderChangeKind::present};
    fs::create_directories(watched / "new" / "deeper");
    write_file(watched / "new" / "deeper" / "f.txt", "f");
    EXPECT_TRUE(reports.wait_for(saved_or_found, watched / "new" / "deeper" / "f.txt"));
    write_file(dir / "e.tmp", "e");
    fs::rename(dir / "e.tmp", watched / "new" / "deeper" / "e.txt");
    EXPECT_TRUE(reports.wait_for({FolderChangeKind::modified}, watched / "new" / "deeper" / "e.txt"));

    fs::rename(watched / "old", watched / "renamed");
    write_file(watched / "renamed" / "g.txt", "g");
    EXPECT_TRUE(reports.wait_for(saved_or_found, watched / "renamed" / "g.txt"));

    // A folder moved out is no longer watched; one moved in is.
    fs::rename(watched / "renamed", dir / "away");
    write_file(dir / "away" / "h.txt", "h");
    fs::create_directories(dir / "incoming");
    fs::rename(dir / "incoming", watched / "incoming");
    write_file(watched / "incoming" / "i.txt", "i");
    std::vector<FolderChange> before;
    ASSERT_TRUE(reports.wait_for(saved_or_found, watched / "incoming" / "i.txt", &before));
    for (const auto& c : before) {
        for (const auto& p : c.paths) EXPECT_EQ(p.filename().string().find("h.txt"), std::string::npos) << p;
    }
}

TEST(FolderWatcher, ALostQueueOfChangesIsMadeUpByLookingAgain) {
    std::size_t queue_limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
    TempDir dir;
    const fs::path watched = dir / "w";
    fs::create_directories(watched);
    Reports reports;
    reports.hold();
    auto watcher = FolderWatcher::start(watched, reports.callback());
    ASSERT_TRUE(watcher) << watcher.error().message;

    // While the watcher's thread is held, more changes than the kernel keeps
    // (besides those the thread read before it was held).
    const fs::path files[2] = {watched / "a.txt", watched / "b.txt"};
    for (std::size_t i = 0; i < 2 * queue_limit; ++i) {
        // Two files in turn, so that the kernel cannot merge repeats.
        const int fd = ::open(files[i % 2].c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ASSERT_TRUE(reports.wait_for({FolderChangeKind::created}, files[0]));
    // Made after the queue was full: only looking again can find them.
    fs::create_directories(watched / "late");
    write_file(watched / "late" / "x.txt", "x");
    reports.release();

    EXPECT_TRUE(reports.wait_for({FolderChangeKind::lost}, watched));
    EXPECT_TRUE(reports.wait_for({FolderChangeKind::present}, watched / "late" / "x.txt"));
    write_file(watched / "late" / "y.txt", "y");
    EXPECT_TRUE(reports.wait_for({FolderChangeKind::modified}, watched / "late" / "y.txt"));
}

// Waits until `condition` holds, for up to ten seconds.
template <class Condition>
bool eventually(Condition condition) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(FolderWatcher, EveryWriteAndWhetherAllOfItHasBeenHandedOver) {
    TempDir dir;
    const fs::path watched = dir / "w";
    fs::create_directories(watched / "sub");
    Reports reports;
    auto watcher = FolderWatcher::start(watched, reports.callback(), FolderWatcher::Options{.every_write = true});
    ASSERT_TRUE(watcher) << watcher.error().message;
    EXPECT_TRUE((*watcher)->complete());

    // A write is reported as it happens, before the writer closes the file.
    const fs::path file = watched / "sub" / "f.txt";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "a", 1), 1);
    EXPECT_TRUE(reports.wait_for({FolderChangeKind::written}, file));
    EXPECT_TRUE(eventually([&] { return (*watcher)->caught_up(); }));

    // Not caught up while a change is being handed over.
    reports.hold();
    ASSERT_EQ(::write(fd, "b", 1), 1);
    EXPECT_TRUE(reports.wait_for({FolderChangeKind::written}, file));
    EXPECT_FALSE((*watcher)->caught_up());
    reports.release();
    EXPECT_TRUE(eventually([&] { return (*watcher)->caught_up(); }));
    ::close(fd);

    // The watched folder moved away: what is at its place is not watched.
    fs::rename(watched, dir / "moved");
    EXPECT_TRUE(eventually([&] { return !(*watcher)->complete(); }));
}

TEST(FolderWatcher, ATreeOfMoreFoldersThanAllowedIsWatchedIncompletely) {
    TempDir dir;
    fs::create_directories(dir / "tree" / "a" / "b");
    Reports reports;
    auto partly = FolderWatcher::start(dir / "tree", reports.callback(), FolderWatcher::Options{.max_folders = 2});
    ASSERT_TRUE(partly) << partly.error().message;
    EXPECT_FALSE((*partly)->complete());
    auto whole = FolderWatcher::start(dir / "tree", reports.callback(), FolderWatcher::Options{.max_folders = 3});
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_TRUE((*whole)->complete());
    EXPECT_FALSE(FolderWatcher::start(dir / "tree", reports.callback(), FolderWatcher::Options{.max_folders = 0}));
}

}  // namespace
}  // namespace tessel::platform
