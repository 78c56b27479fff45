#pragma once

// Where the desktop application keeps its data and finds its resources.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/env_expand.hpp"
#include "common/result.hpp"
#include "platform/app_dirs.hpp"
#include "host.hpp"

namespace tessel::manager {

inline constexpr std::string_view app_identifier = "com.vorren.tessel-manager";

// The application's data folder: the user's data folder joined with the
// application identifier (on Linux $XDG_DATA_HOME, else ~/.local/share).
Result<std::filesystem::path> default_app_data_dir(const env::Lookup& lookup = env::process_lookup,
                                                   const std::optional<std::string>& home = platform::home_folder());

// The resource folder: the folder of the executable, which has the folder
// "bin" beside it in the build tree and in the installed layout.
Result<std::filesystem::path> default_resource_dir();

// "<data>/TesselManager": servers.json, settings.json and the log folders.
std::filesystem::path manager_folder(Host& host);
std::filesystem::path servers_file_path(Host& host);
std::filesystem::path settings_file_path(Host& host);

// The resource folder's "bin": the web server executable and the templates.
std::filesystem::path bin_dir(Host& host);

// A condition that a correctly built application never meets (an
// unresolvable folder of the shell, an event that cannot be sent). It ends
// the command, task or thread in which it arises, never the whole process:
// the process must live on to kill its children at exit.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws FatalError with the message. Every command, task and thread body
// of this library and of the shell catches it at its boundary.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tessel::manager
