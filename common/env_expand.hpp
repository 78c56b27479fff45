#pragma once

// Environment references in path texts: the percent form (%NAME%), the shell
// form ($NAME, ${NAME}, ${NAME:-default}, $$) and a leading tilde.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessel::env {

// Looks a variable up. nullopt when it is unset; the raw bytes otherwise
// (they may not be valid UTF-8).
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> process_lookup(const std::string& name);

// Replaces every run of "%", word characters, "%" by the variable's value;
// an unset variable, or one that is not valid UTF-8, is replaced by nothing.
std::string expand_percent(std::string_view text, const Lookup& lookup = process_lookup);

// Expands the dollar references of the shell form; fails at the first
// reference to an unset variable that has no default, with "error looking
// key '{name}' up: {reason}" and the reason ("environment variable not
// found", ...) as its cause.
Result<std::string> expand_dollar(std::string_view text, const Lookup& lookup = process_lookup);

// Replaces a leading "~" of `expanded` by the home folder (the platform's
// home_folder(), or none) when `original` also began with "~" and the tilde
// stands alone or before a separator.
std::string expand_tilde(std::string_view original, std::string expanded, const std::optional<std::string>& home);

}  // namespace tessel::env
