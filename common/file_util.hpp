#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "common/result.hpp"

namespace tessel::files {

// The system's own text for an error number, e.g. "No such file or directory".
std::string error_text(int error_number);
std::string error_text(const std::error_code& ec);

// Reads a whole file; the error carries the system's error text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tessel::files
