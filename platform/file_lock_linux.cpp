/*
 * Opens a descriptor, blocks in flock on it, and moves its ownership into the returned FileLock.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

#include "platform/files.hpp"

namespace tessel::platform {

Result<std::optional<FileLock>> FileLock::take(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        // O_CREAT makes a missing file, so ENOENT here points at the path leading to it.
        if (errno == ENOENT) return std::optional<FileLock>();
        return Error(files::error_text(errno));
    }
    // Owned before the wait, so a failing flock still closes fd.
    files::OwnedFileHandle handle(fd);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return Error(files::error_text(errno));
    }
    return std::optional<FileLock>(FileLock(std::move(handle)));
}

}  // namespace tessel::platform
