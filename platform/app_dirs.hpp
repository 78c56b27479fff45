#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/env_expand.hpp"
#include "common/result.hpp"

namespace tessel::platform {

// The user's home folder: $HOME when set and not empty, else the system's
// record of the user. nullopt when neither gives valid UTF-8 text.
std::optional<std::string> home_folder();

// The user's folder for application data, in which each application has a
// folder named by its identifier. On Linux: $XDG_DATA_HOME when it holds an
// absolute path, else ~/.local/share.
Result<std::filesystem::path> user_data_dir(const env::Lookup& lookup = env::process_lookup,
                                            const std::optional<std::string>& home = home_folder());

// The folder that holds the running executable; its resource folders lie
// beside it.
Result<std::filesystem::path> executable_dir();

}  // namespace tessel::platform
