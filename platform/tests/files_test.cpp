/*
 * Checks the file functions against a real file system, with a fresh temporary folder for each
 * test. Failures are provoked with real obstacles, such as a FIFO, a folder, a link to itself or a
 * file-size limit, and the tests compare the exact text of the error. Where a file is to be
 * replaced, they also look at what stays on disk: its content or type, and often the number of
 * entries. The size limit is set in a forked child, so the test process keeps its own.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_lock.hpp"

#include "test_support/temp_dir.hpp"

namespace tessel::files {
namespace {

using testing::TempDir;

// Counts direct entries only, without going into subfolders. A temporary file left beside a target
// shows up as one entry too many.
std::size_t entries_in(const std::filesystem::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// Runs write_file_atomically in a child process whose file-size limit lets
// only the first bytes of the new content reach the disk. With SIGXFSZ
// ignored the write fails the way a full disk makes it fail; with the
// default action the process dies in the middle of the write.
int write_under_size_limit(const std::filesystem::path& target, bool die) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!die) ::signal(SIGXFSZ, SIG_IGN);
        // With 8 bytes allowed and 4096 to write, the limit is hit inside the new content.
        const rlimit limit{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The exit code carries the result to the parent: 0 for success, 3 for the expected error,
        // 4 for another one. _exit() skips the exit handlers and stream buffers that the child
        // copied from the test process.
        const auto written = write_file_atomically(target, std::string(4096, 'x'));
        ::_exit(written.ok() ? 0 : written.error().message == "File too large" ? 3 : 4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status, so callers can tell an exit from a death by signal.
    return status;
}

TEST(WriteFileAtomically, ReplacesTheWholeFile) {
    TempDir dir;
    // The old content is longer than the new, so an overwrite without truncation would leave a
    // visible tail.
    const auto target = dir.write("settings.json", "old content that is longer");
    ASSERT_TRUE(write_file_atomically(target, "new").ok());
    EXPECT_EQ(*read_utf8_file(target), "new");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteFileAtomically, OldFileSurvivesAFailedWrite) {
    TempDir dir;
    const auto target = dir.write("servers.json", "[]");
    const int status = write_under_size_limit(target, false);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(*read_utf8_file(target), "[]");
    EXPECT_EQ(entries_in(dir.path()), 1u);  // the temporary file is gone
}

TEST(WriteFileAtomically, OldFileSurvivesACrashInTheMiddle) {
    TempDir dir;
    const auto target = dir.write("servers.json", "[]");
    const int status = write_under_size_limit(target, true);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    // The entries are not counted here: a process killed by a signal runs no cleanup.
    EXPECT_EQ(*read_utf8_file(target), "[]");
}

TEST(WriteFileAtomically, MissingFolderIsAnIoError) {
    TempDir dir;
    const auto written = write_file_atomically(dir / "absent/servers.json", "[]");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, "No such file or directory");
}

TEST(WriteFileAtomically, ReplacesOnlyARegularFile) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    // A link that names itself can never be resolved, which gives the symbolic link error below.
    std::filesystem::create_symlink("loop", dir / "loop");
    const std::pair<std::string, std::string> cases[] = {
        {"fifo", "Not a regular file"},
        {"folder", "Is a directory"},
        {"loop", "Too many levels of symbolic links"},
    };
    for (const auto& [relative, error] : cases) {
        // symlink_status() does not follow links, so the loop is seen as a link and can be
        // compared after the call.
        const auto type = std::filesystem::symlink_status(dir / relative).type();
        const auto written = write_file_atomically(dir / relative, "new");
        EXPECT_EQ(written.ok() ? "" : written.error().message, error) << relative;
        EXPECT_EQ(std::filesystem::symlink_status(dir / relative).type(), type) << relative;
    }
    EXPECT_EQ(entries_in(dir.path()), 3u);  // no temporary is left
}

TEST(EntryExists, OnlyWhatIsNotThereIsMissing) {
    TempDir dir;
    dir.write("file", "");
    std::filesystem::create_symlink("loop", dir / "loop");
    // The link itself is there but its target is not. It counts as missing, so the check follows
    // links.
    std::filesystem::create_symlink("absent", dir / "dangling");
    // The empty name stands for the temporary folder itself. A path below a regular file is
    // plainly absent, while a loop leaves the question open and is an error.
    const std::pair<std::string, std::string> cases[] = {
        {"file", "true"},
        {"", "true"},
        {"absent", "false"},
        {"dangling", "false"},
        {"file/below", "false"},
        {"loop", "Too many levels of symbolic links"},
    };
    for (const auto& [relative, expected] : cases) {
        const auto found = entry_exists(dir / relative);
        EXPECT_EQ(found.ok() ? (*found ? "true" : "false") : found.error().message, expected) << relative;
    }
}

TEST(ReadUtf8File, ReportsIoErrorsAndNonUtf8Text) {
    TempDir dir;
    EXPECT_EQ(read_utf8_file(dir / "absent").error().message, "No such file or directory");
    // The byte 0xFF cannot occur anywhere in valid UTF-8.
    EXPECT_EQ(read_utf8_file(dir.write("bad", "ok\xFF")).error().message, "stream did not contain valid UTF-8");
    EXPECT_EQ(read_utf8_file(dir.path()).error().message, "Is a directory");
}

TEST(CreateFolders, MakesMissingAncestorsAndAcceptsExistingFolders) {
    TempDir dir;
    dir.write("file", "");
    // The order matters: the first case makes the three folders, and the next two meet folders
    // that already exist.
    const std::pair<std::string, std::string> cases[] = {
        {"a/b/c", ""},
        {"a/b/c/", ""},
        {"a", ""},
        {"file", "File exists"},
        {"file/sub", "Not a directory"},
    };
    for (const auto& [relative, error] : cases) {
        const auto made = create_folders(dir / relative);
        EXPECT_EQ(made.ok() ? "" : made.error().message, error) << relative;
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    EXPECT_TRUE(create_folders("").ok());
}

TEST(OpenRegular, OpensRegularFilesOnlyAndNeverWaitsOnAFifo) {
    TempDir dir;
    dir.write("file", "content");
    // A plain blocking open of a FIFO for reading waits for a writer. None comes here, so such an
    // open would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {"file", ""},
        {"", "Is a directory"},
        {"fifo", "Not a regular file"},
        {"absent", "No such file or directory"},
    };
    for (const auto& [relative, error] : cases) {
        const auto opened = ReadableFile::open_regular(dir / relative);
        EXPECT_EQ(opened.ok() ? "" : opened.error().message, error) << relative;
    }
    char buffer[16];
    const auto file = ReadableFile::open_regular(dir / "file");
    // The file's 7 bytes are fewer than the 16 asked for, and the result is the count really read.
    EXPECT_EQ(*file->read_at(0, buffer), 7u);
}

TEST(AppendingFile, MakesTheFileAndAppendsToWhatIsThere) {
    TempDir dir;
    {
        auto made = AppendingFile::open(dir / "made.log");
        ASSERT_TRUE(made.ok());
        ASSERT_TRUE(made->append("one\n").ok());
    }
    auto kept = AppendingFile::open(dir.write("kept.log", "old\n"));
    ASSERT_TRUE(kept.ok());
    // Another writer's lines stay before ours, as the file's end moves.
    ASSERT_TRUE(write_whole_file(dir / "kept.log", "replaced\n").ok());
    // The file was 4 bytes long when opened and is 9 bytes now. Writing at the remembered offset 4
    // would damage the other text, so the append must go to the current end.
    ASSERT_TRUE(kept->append("new\n").ok());
    EXPECT_EQ(*read_utf8_file(dir / "made.log"), "one\n");
    EXPECT_EQ(*read_utf8_file(dir / "kept.log"), "replaced\nnew\n");
    EXPECT_EQ(AppendingFile::open(dir / "absent/x.log").error().message, "No such file or directory");
}

TEST(FileLock, ExcludesOtherHoldersUntilItIsDropped) {
    TempDir dir;
    const auto file = dir / ".lock";
    // flock() locks belong to an open file, so a second opening stands for
    // another process.
    const auto free_for_another = [&] {
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        // LOCK_NB makes the probe return at once instead of waiting for the holder. Closing the
        // descriptor afterwards gives up a lock that the probe got.
        const bool taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return taken;
    };
    {
        auto lock = platform::FileLock::take(file);
        ASSERT_TRUE(lock.ok() && lock->has_value());
        EXPECT_FALSE(free_for_another());
    }
    EXPECT_TRUE(free_for_another());
    auto nowhere = platform::FileLock::take(dir / "absent/.lock");
    ASSERT_TRUE(nowhere.ok());
    // A lock file that cannot be made in a missing folder gives a success without a lock, not an
    // error.
    EXPECT_FALSE(nowhere->has_value());
}

}  // namespace
}  // namespace tessel::files
