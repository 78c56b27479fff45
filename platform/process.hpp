#pragma once

// Settings of the running process.

#include <cstddef>

namespace tessel::platform {

// The processors this process may run on (at least 1).
std::size_t processor_count();

// Hands memory that the allocator holds free back to the system (after a
// burst of work has ended: the allocator keeps freed memory for reuse).
void release_free_memory();

// Writing to a connection or pipe whose reader has gone fails with an error
// instead of ending the process.
void ignore_broken_pipes();

}  // namespace tessel::platform
