#include "platform/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "platform/files.hpp"

namespace tessel::platform {

// SIGINT is the terminal's Ctrl+C, SIGHUP the terminal closing, SIGTERM the
// usual request to stop.
Status watch_stop_signals(std::function<void()> on_stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    // Threads created from now on inherit the mask, so only sigwait sees them.
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        return Error("failed to install stop signal handler: " + files::error_text(rc));
    }
    std::thread([set, on_stop = std::move(on_stop)]() mutable {
        int received = 0;
        while (sigwait(&set, &received) != 0) {
        }
        on_stop();
        // From now on the default action applies: a second Ctrl+C ends the
        // process at once. Only this thread unblocks, and it just waits.
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        for (;;) pause();
    }).detach();
    return success();
}

}  // namespace tessel::platform
