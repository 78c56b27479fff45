#pragma once

// Threads with settings that the standard library's threads do not take.

#include <cstddef>
#include <functional>
#include <string>

#include "common/result.hpp"

namespace tessel::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for
// its end. `name` (at most 15 bytes) is what process lists and debuggers
// show for the thread. Fails, with the system's text, only when no such
// thread can be made; `work` must not throw.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::string& name, const std::function<void()>& work);

// Lets every signal reach the calling thread. A program started from a
// thread inherits the thread's mask, so a thread that runs others' code
// (a plugin's, which may start programs) calls this first.
void unblock_all_signals();

}  // namespace tessel::platform
