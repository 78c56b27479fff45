#pragma once

#include <optional>
#include <string>
#include <variant>

#include "common/result.hpp"

namespace quarlet {

inline constexpr const char* command_name = "webserver";

struct Args {
    std::optional<std::string> root;  // absent: "."
    bool verbose = false;
};

// Help or version: the text for standard output, after which the process
// ends with 0.
struct Printout {
    std::string text;
};

// Parses the command line: the server's arguments or a printout. An error is
// a usage error, its message the line's text after "error: ".
tessel::Result<std::variant<Args, Printout>> parse_args(int argc, const char* const* argv);

// Writes a usage error to standard error with the usage hint; the process
// then ends with the status returned (2).
int report_usage_error(const tessel::Error& error);

}  // namespace quarlet
