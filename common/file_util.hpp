#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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

// Reads a whole file as UTF-8 text; errors carry the system's error text, and text that
// is not UTF-8 is "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Creates the file or truncates it, then writes the content.
Status write_whole_file(const std::filesystem::path& path, std::string_view content);

// Replaces the file as a whole or not at all: the content goes to a new file
// in the same folder, is flushed to the disk and is then renamed over the
// target. A failure (a full disk, a crash) leaves the old file as it was.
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

// Reads a regular file as UTF-8 text; anything else (a FIFO, a device, a
// folder) is refused with "Not a regular file", without waiting on it.
Result<std::string> read_regular_utf8_file(const std::filesystem::path& path);

// Removes the temporaries that interrupted writes of this module left in
// the folder: those whose writing process no longer runs.
void remove_stale_temporaries(const std::filesystem::path& folder);

// Creates the folder and every missing ancestor; an existing folder (also
// the empty path, the working folder) is no error.
Status create_folders(const std::filesystem::path& path);

// Deletes one file (not a folder).
Status remove_file(const std::filesystem::path& path);

}  // namespace tessel::files
