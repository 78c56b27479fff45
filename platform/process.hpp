#pragma once

// Settings of the running process.

#include <cstddef>

namespace tessel::platform {

// The processors this process may run on (at least 1).
std::size_t processor_count();

// Writing to a connection or pipe whose reader has gone fails with an error
// instead of ending the process.
void ignore_broken_pipes();

}  // namespace tessel::platform
