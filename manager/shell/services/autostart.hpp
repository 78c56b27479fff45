#pragma once

// Logon start: an XDG autostart entry "<name>.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) that starts the
// program with no arguments.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/env_expand.hpp"
#include "common/result.hpp"
#include "platform/app_dirs.hpp"

namespace tessel::shell::services {

class LogonStart {
public:
    LogonStart(std::string name, std::filesystem::path executable, const env::Lookup& lookup = env::process_lookup,
               const std::optional<std::string>& home = platform::home_folder());

    // Whether the session will start the entry: there, readable, and not
    // switched off by the user.
    Result<bool> is_enabled() const;
    // Writes the entry (making its folder), replacing an older one whole.
    Status enable() const;
    // Removes the entry; a missing one is no error.
    Status disable() const;

    Result<std::filesystem::path> entry_path() const { return entry_; }

private:
    std::string name_;
    std::filesystem::path executable_;
    Result<std::filesystem::path> entry_;
};

// The running program's executable.
Result<std::filesystem::path> running_executable();

// One argument of an Exec line: in double quotes, with '"', '`', '$' and '\'
// escaped by a backslash and '%' doubled, then escaped once more as a
// desktop-entry string value ('\' doubled, line ends as \n and \r, tabs as \t).
std::string desktop_exec_argument(std::string_view argument);

// The whole entry.
std::string autostart_entry(std::string_view name, const std::filesystem::path& executable);

}  // namespace tessel::shell::services
