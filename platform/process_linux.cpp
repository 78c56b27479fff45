#include "platform/process.hpp"

#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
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

void keep_free_memory_small() {
    // A fixed trim threshold also stops glibc from raising it (and the mmap
    // threshold) after large blocks come and go; the free top of every
    // arena beyond it is then given back as it forms, which malloc_trim
    // does not do for the arenas of other threads.
    (void)::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
}

void release_free_memory() {
    // glibc gives back the free pages of every arena, not only the top of
    // the main heap.
    (void)::malloc_trim(0);
}

namespace {

void on_broken_pipe(int) {}

}  // namespace

void ignore_broken_pipes() {
    // Caught, not ignored: an ignored signal stays ignored in the programs
    // the process starts, a caught one goes back to the default. The write
    // fails with EPIPE either way.
    struct sigaction action{};
    action.sa_handler = on_broken_pipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) {
        // No descriptor passes the system's own ceiling, and a soft limit
        // of "unlimited" is refused.
        std::ifstream ceiling("/proc/sys/fs/nr_open");
        unsigned long long n = 0;
        if (!(ceiling >> n) || n == 0) return;
        wanted = static_cast<rlim_t>(n);
    }
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tessel::platform
