#pragma once

// Advisory locks between processes, held on a file of their own.

#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace tessel::platform {

// An exclusive lock on a file, held while the object lives. Only processes
// that take the same lock wait for each other; the file's content is never
// touched.
class FileLock {
public:
    // Makes the file when it is missing and waits until the lock is this
    // process's. nullopt when the file's folder does not exist (no lock is
    // taken); other errors carry the system's text.
    static Result<std::optional<FileLock>> take(const std::filesystem::path& file);

private:
    explicit FileLock(files::OwnedFileHandle handle) : handle_(std::move(handle)) {}
    files::OwnedFileHandle handle_;  // closing it releases the lock
};

}  // namespace tessel::platform
