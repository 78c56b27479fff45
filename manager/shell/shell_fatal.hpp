#pragma once

#include <string_view>

namespace tessel::shell {

// Ends the process after a condition that a correctly built application
// never meets: the message on standard error, running children killed,
// exit code 101.
[[noreturn]] void shell_fatal(std::string_view message);

}  // namespace tessel::shell
