#pragma once

#include <optional>
#include <string>
#include <variant>

namespace quarlet {

inline constexpr const char* command_name = "webserver";

struct Args {
    std::optional<std::string> root;  // absent: "."
    bool verbose = false;
};

// Parses the command line. Help and version output go to standard output and
// usage errors to standard error; those outcomes are the exit status to end
// the process with (0 for help and version, 2 for usage errors).
std::variant<Args, int> parse_args(int argc, const char* const* argv);

}  // namespace quarlet
