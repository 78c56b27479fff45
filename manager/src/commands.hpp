#pragma once

// The front-end's commands by name: the one table through which the desktop
// shell's dispatcher and the test harness reach the command bodies, so that
// what the tests see is what ships.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "host.hpp"

namespace tessel::manager {

// One command of the table.
struct Command;

// The command of this name, compared whole, byte for byte; nullptr when
// there is none.
const Command* find_command(std::string_view name);

// "Command {} not found": the answer to a name that is no command.
std::string command_not_found_error(std::string_view name);

// Runs a command with the page's argument object. The page's keys are read
// first, in the command's order (`id` before `content`, see arguments.hpp);
// the first that is missing or of the wrong type is the answer and the body
// does not run. Keys a command does not read are ignored.
//
// Runs on a worker thread: a body may wait for files, children and the
// shell's main thread. A condition that a correctly built application never
// meets (FatalError) ends this command with its message, not the process.
CommandResult run_command(Host& host, const Command& command, const nlohmann::json& args);

// The same by name; nullopt when the name is no command.
std::optional<CommandResult> run_command(Host& host, std::string_view name, const nlohmann::json& args);

}  // namespace tessel::manager
