#pragma once

// Opening addresses and files with the desktop's default handlers. Callable
// from any thread; nothing here goes through a shell command line.

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace tessel::shell::services {

// Opens the URL with the default handler of its scheme (the browser for
// http and https, the mail program for mailto). The error is the system's
// text.
Status open_url(std::string_view url);

// Opens a file or folder with the default handler of its kind (the file
// manager for a folder).
Status open_path(const std::filesystem::path& path);

// Shows the item in the file manager, selected in its folder where the file
// manager offers that, else by opening the folder that holds it.
Status reveal_item(const std::filesystem::path& path);

}  // namespace tessel::shell::services
