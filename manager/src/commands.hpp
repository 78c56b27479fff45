#pragma once

// The front-end's 14 commands by name: the one table through which the
// desktop shell's dispatcher and the test harness reach the command bodies,
// so that what the tests see is what ships.

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host.hpp"

namespace tessel::manager {

// The command names, compared whole, byte for byte.
std::span<const std::string_view> command_names();
bool is_command(std::string_view name);

// "Command {} not found": the answer to a name that is none of the 14.
std::string command_not_found_error(std::string_view name);

// Runs a command with the page's argument object; nullopt when the name is
// none of the 14. The page's keys are read first, in the command's order
// (`id` before `content`); the first that is missing or of the wrong type
// answers "invalid args `{key}` for command `{name}`: {reason}" and the body
// does not run. Keys a command does not read are ignored. A discarded value
// stands for one the page sent that no text can hold (a lone UTF-16
// surrogate); reading it fails with the JSON reader's words for that.
//
// Runs on a worker thread: a body may wait for files, children and the
// shell's main thread. A condition that a correctly built application never
// meets (FatalError) ends this command with its message, not the process.
std::optional<CommandResult> run_command(Host& host, std::string_view name, const nlohmann::json& args);

}  // namespace tessel::manager
