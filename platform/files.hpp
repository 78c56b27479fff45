#pragma once

// Files: whole-file reads and writes, folders, and the pieces a server needs
// to send files (stamps that tell two versions apart, reads at an offset).
// Interrupted system calls are retried here and nowhere else.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/result.hpp"

namespace tessel::files {

// The system's own text for an error number, e.g. "No such file or directory".
std::string error_text(int error_number);
std::string error_text(const std::error_code& ec);

// Reads a whole file; the error carries the system's error text.
Result<std::string> read_file(const std::filesystem::path& path);


// Whether the path's metadata can be read (following symbolic links): what
// "exists" means wherever a file is only made when it is missing.
bool metadata_readable(const std::filesystem::path& path);

// Whether something is at the path (following symbolic links): false only
// when nothing is there (no such entry, or a part of the path is no
// folder). What cannot be told otherwise (a loop of links, a folder that
// may not be searched) is the system's error text, so that such a file is
// never taken for a missing one.
Result<bool> entry_exists(const std::filesystem::path& path);

// Reads a whole file as UTF-8 text; errors carry the system's error text, and text that
// is not UTF-8 is "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Creates the file or truncates it, then writes the content.
Status write_whole_file(const std::filesystem::path& path, std::string_view content);

// Replaces the file as a whole or not at all: the content goes to a new file
// in the same folder, is flushed to the disk and is then renamed over the
// target. A failure (a full disk, a crash) leaves the old file as it was.
// Only a regular file is replaced (links followed to decide): a folder is
// refused with the system's text for it, anything else (a FIFO, a device)
// with "Not a regular file", and a path that cannot be looked at (a loop of
// links) with the system's text; each stays as it is.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Creates the file with the content only when nothing exists at the path:
// the content is written to a temporary file that is then linked into
// place, so a reader never sees half of it, and a file that someone else
// made meanwhile is never replaced. True when this call made the file.
Result<bool> create_file_exclusively(const std::filesystem::path& path, std::string_view content);

// Replaces a file's content as a plain write would decide, and crash-safely
// where that changes nothing a plain write keeps: the file's own
// permissions decide (a read-only file is refused with the system's text),
// its mode and owner are kept, and a file with several hard links, owned
// by another user or in a folder that allows no new file is written in
// place. Anything but a regular file is refused ("Not a regular file").
Status replace_file_contents(const std::filesystem::path& path, std::string_view content);

// A symbolic link's final target (the path itself when it is no link), so
// that a replacement of the file keeps the link.
std::filesystem::path follow_links(std::filesystem::path path);

// Reads a regular file as UTF-8 text; a folder fails with the system's text
// for it, anything else (a FIFO, a device) with "Not a regular file",
// without waiting on it.
Result<std::string> read_regular_utf8_file(const std::filesystem::path& path);

// Removes the temporaries that interrupted writes of this module left in
// the folder: those whose writing process no longer runs.
void remove_stale_temporaries(const std::filesystem::path& folder);

// Creates the folder and every missing ancestor; an existing folder (also
// the empty path, the working folder) is no error.
Status create_folders(const std::filesystem::path& path);

// Deletes one file (not a folder).
Status remove_file(const std::filesystem::path& path);

// Empties a regular file in place (links followed): whoever holds it open
// for appending goes on writing into it, from its new end. A folder is
// refused with the system's text for it, anything else (a FIFO, a device)
// with "Not a regular file", without waiting on it and untouched.
Status empty_file(const std::filesystem::path& path);

// What tells two versions of a file apart, and what kind of entry it is.
struct FileStamp {
    enum class Kind { regular, folder, other };
    Kind kind = Kind::other;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // last write, nanoseconds since 1970
    std::uint64_t device = 0;      // with `serial`: which file it is
    std::uint64_t serial = 0;
    std::uint64_t links = 1;       // names the file has

    std::int64_t modified_seconds() const { return modified_ns / 1'000'000'000; }
    bool regular() const { return kind == Kind::regular; }
    bool operator==(const FileStamp&) const = default;
};

// The stamp of what the path names, links followed; nullopt when there is
// nothing there or it cannot be read.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);
// The same for a path in the system's own form, without building a path
// object (a server looks up a file on every request).
std::optional<FileStamp> stamp_of(const char* native_path);

// Which mount the path lies on, links followed: two paths on the same file
// system but different mounts of it differ. (Where the system cannot tell
// mounts apart, the device stands for the mount.) nullopt when there is
// nothing there or it cannot be read.
std::optional<std::uint64_t> mount_of(const std::filesystem::path& path);

// A file that this process has opened, closed when the object goes.
class OwnedFileHandle {
public:
#ifdef _WIN32
    using Native = void*;
    static constexpr Native none = nullptr;
#else
    using Native = int;
    static constexpr Native none = -1;
#endif

    OwnedFileHandle() = default;
    explicit OwnedFileHandle(Native native) : native_(native) {}
    OwnedFileHandle(OwnedFileHandle&& other) noexcept;
    OwnedFileHandle& operator=(OwnedFileHandle&& other) noexcept;
    OwnedFileHandle(const OwnedFileHandle&) = delete;
    OwnedFileHandle& operator=(const OwnedFileHandle&) = delete;
    ~OwnedFileHandle();

    Native get() const { return native_; }

private:
    Native native_ = none;
};

// Why a file could not be opened, as far as a server's answer tells it.
enum class OpenFailure {
    missing,       // nothing is at the path (any more)
    no_resources,  // the process or the system has no descriptor or memory to spare
    other,         // refused, unreadable, and the rest
};

// A file opened for reading.
class ReadableFile {
public:
    using NativeHandle = OwnedFileHandle::Native;

    static Result<ReadableFile> open(const std::filesystem::path& path);
    // The same; a failure also tells its kind in `failure`.
    static Result<ReadableFile> open(const std::filesystem::path& path, OpenFailure& failure);
    // Opens a regular file only, without waiting on what is not one (a FIFO
    // without a writer): a folder fails with the system's text for it,
    // anything else with "Not a regular file".
    static Result<ReadableFile> open_regular(const std::filesystem::path& path);

    // Reads what is there at `offset`, up to the buffer's size; 0 at the end.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer) const;
    // Fills the buffer from `offset`; a file that has become shorter fails
    // with "unexpected end of file".
    Status read_exact_at(std::uint64_t offset, std::span<char> buffer) const;

    NativeHandle native_handle() const { return handle_.get(); }

private:
    explicit ReadableFile(OwnedFileHandle handle) : handle_(std::move(handle)) {}
    OwnedFileHandle handle_;
};

// A file opened for appending (made when missing). Each append is one write
// of the whole text where the system allows, so the records of several
// writers of one file do not interleave.
class AppendingFile {
public:
    // The error carries the system's text.
    static Result<AppendingFile> open(const std::filesystem::path& path);

    // Appends the whole text; the error carries the system's text.
    Status append(std::string_view text);

private:
    explicit AppendingFile(OwnedFileHandle handle) : handle_(std::move(handle)) {}
    OwnedFileHandle handle_;
};

// Writes everything to the process's standard output, waiting while it is
// full. The error carries the system's text.
Status write_standard_output(std::string_view text);

}  // namespace tessel::files
