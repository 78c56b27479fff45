#pragma once

// Serves the files of one folder: the folder's "index.html" for a folder,
// content type by extension, Last-Modified with If-Modified-Since, single
// byte ranges, and optionally precompressed ".br"/".gz" siblings. No request
// can reach a file outside the folder.

#include <cstddef>
#include <filesystem>

#include "http/message.hpp"

namespace quarlet {

struct StaticFolderOptions {
    // The folder; a relative one is relative to the working directory.
    std::filesystem::path folder;
    // Leading path segments that name the mount point, removed before lookup.
    std::size_t mount_segments = 0;
    // Look for "<file>.br" and "<file>.gz" when the request accepts them.
    bool precompressed = false;
};

Service make_static_folder_service(StaticFolderOptions options);

// Number of path segments of a mount point ("/docs" has one, "/a/b/" two).
std::size_t count_segments(std::string_view mount_path);

}  // namespace quarlet
