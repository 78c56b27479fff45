#include "platform/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "platform/files.hpp"

namespace tessel::platform {
namespace {

// SIGINT is the terminal's Ctrl+C, SIGHUP the terminal closing, SIGTERM the
// usual request to stop.
constexpr int stop_signals[] = {SIGINT, SIGHUP, SIGTERM};

// Set before the handler is installed and never changed after.
int wake_fd = -1;
pid_t watching_process = 0;

void handle_by_default(int signal_number) {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
}

// Runs on whichever thread the system picks, so it does only what a signal
// handler may: it wakes the watcher thread through its eventfd. (A handler,
// rather than threads that all keep the signals blocked for one that waits
// for them: programs started from those threads would inherit the blocked
// mask and could not be stopped.)
void on_stop_signal(int signal_number) {
    const int saved = errno;
    if (::getpid() != watching_process) {
        // A fork that has not started its program yet: the signal is its own.
        // It is blocked while this runs and ends the fork on return.
        handle_by_default(signal_number);
        ::raise(signal_number);
    } else {
        // The next one ends the process at once.
        for (const int s : stop_signals) handle_by_default(s);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_fd, &one, sizeof one);
    }
    errno = saved;
}

Error install_failure(int error_number) {
    return Error("failed to install stop signal handler: " + files::error_text(error_number));
}

}  // namespace

Status watch_stop_signals(std::function<void()> on_stop) {
    if (wake_fd >= 0) return Error("failed to install stop signal handler: already installed");
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return install_failure(errno);
    try {
        std::thread([fd, on_stop = std::move(on_stop)] {
            std::uint64_t count = 0;
            while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
            }
            on_stop();
        }).detach();
    } catch (const std::system_error& e) {
        ::close(fd);
        return install_failure(e.code().value());
    }
    wake_fd = fd;
    watching_process = ::getpid();

    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (const int s : stop_signals) sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    sigset_t set;
    sigemptyset(&set);
    for (const int s : stop_signals) {
        if (::sigaction(s, &action, nullptr) != 0) return install_failure(errno);
        sigaddset(&set, s);
    }
    if (const int rc = ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr); rc != 0) return install_failure(rc);
    return success();
}

}  // namespace tessel::platform
