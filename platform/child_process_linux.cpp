#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.hpp"

extern char** environ;

namespace tessel::platform {
namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Through syscall(), so that older C libraries without the wrappers do too.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

int send_signal(int pidfd, int signal_number) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0u));
}

// Owns the spawn attributes and file actions for the length of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

OutputPipe::~OutputPipe() { close(); }

OutputPipe::OutputPipe(OutputPipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputPipe& OutputPipe::operator=(OutputPipe&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void OutputPipe::close() { close_fd(fd_); }

Result<std::size_t> OutputPipe::read(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error(files::error_text(errno));
    }
}

ChildProcess::~ChildProcess() { close_fd(pidfd_); }

ChildPoll ChildProcess::poll() {
    std::lock_guard lock(mutex_);
    if (ended_) return *ended_;
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0) break;
        if (errno == EINTR) continue;
        // Collected by someone else (SIGCHLD ignored, say): it has ended.
        if (errno == ECHILD) return *(ended_ = ChildPoll{ChildPoll::State::exited, std::nullopt});
        return ChildPoll{ChildPoll::State::failed, std::nullopt};
    }
    if (info.si_pid == 0) return ChildPoll{ChildPoll::State::running, std::nullopt};
    const int status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return *(ended_ = ChildPoll{ChildPoll::State::exited, status});
}

Status ChildProcess::kill() {
    if (send_signal(pidfd_, SIGKILL) == 0 || errno == ESRCH) return success();
    return Error(files::error_text(errno));
}

void ChildProcess::wait() {
    for (;;) {
        if (poll().state != ChildPoll::State::running) return;
        // The handle becomes readable when the child ends; waiting here
        // holds no lock.
        pollfd watched{pidfd_, POLLIN, 0};
        while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
        }
    }
}

Result<SpawnedChild> spawn_with_output_pipes(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Close-on-exec from the start: a pipe end that leaked into another
    // child would keep this child's stream open after it has ended.
    if (::pipe2(out, O_CLOEXEC) != 0) return Error(files::error_text(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int saved = errno;
        close_fd(out[0]);
        close_fd(out[1]);
        return Error(files::error_text(saved));
    }

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err[1], STDERR_FILENO);
    // The supervisor may block or ignore signals for its own reasons; the
    // child starts from the defaults.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> strings;
    strings.reserve(args.size() + 1);
    strings.push_back(program.string());
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    close_fd(out[1]);
    close_fd(err[1]);
    if (rc != 0) {
        close_fd(out[0]);
        close_fd(err[0]);
        return Error(files::error_text(rc));
    }

    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        // Without a handle the child cannot be supervised safely. It is not
        // reaped yet, so its id still names it.
        const int saved = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close_fd(out[0]);
        close_fd(err[0]);
        return Error(files::error_text(saved));
    }
    return SpawnedChild{std::make_shared<ChildProcess>(pid, pidfd), OutputPipe(out[0]), OutputPipe(err[0])};
}

}  // namespace tessel::platform
