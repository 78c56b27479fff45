#pragma once

// Settings of the running process.

#include <cstddef>

namespace tessel::platform {

// The processors this process may run on (at least 1).
std::size_t processor_count();

// Asks the allocator to hand memory back to the system soon after it is
// freed, rather than keep large free areas for later (a server's bursts of
// connections come and go).
void keep_free_memory_small();

// Hands memory that the allocator holds free back to the system (after a
// burst of work has ended: the allocator keeps freed memory for reuse).
void release_free_memory();

// Writing to a connection or pipe whose reader has gone fails with an error
// instead of ending the process. Programs the process starts get the
// default handling back.
void ignore_broken_pipes();

// Lets the process hold as many open files and sockets as it is allowed
// (the soft limit raised to the hard one), as servers do: the common soft
// limit of 1,024 is used up by a few hundred clients with files in flight.
// Where the limit cannot be raised it stays as it is.
void raise_open_file_limit();

}  // namespace tessel::platform
