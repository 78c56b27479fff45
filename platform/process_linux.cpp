#include "platform/process.hpp"

#include <malloc.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <thread>

namespace tessel::platform {

std::size_t processor_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void release_free_memory() {
    // glibc gives back the free pages of every arena, not only the top of
    // the main heap.
    (void)::malloc_trim(0);
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tessel::platform
