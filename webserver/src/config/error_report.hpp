#pragma once

#include <string>

#include "common/result.hpp"

namespace quarlet {

// "Error: " and the message; with causes, a blank line, "Caused by:" and one
// indented line per cause (numbered when there are several).
std::string error_report(const tessel::Error& error);

}  // namespace quarlet
