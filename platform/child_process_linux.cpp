#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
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

// Both ends of a pipe, closed when dropped.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_fd(fds[0]);
        close_fd(fds[1]);
    }
    void close_write() { close_fd(fds[1]); }
    int release_read() { return std::exchange(fds[0], -1); }
};

struct ForkRequest {
    const char* program;
    char* const* argv;
    int out;
    int err;
    int exec_report;
    int fork_error = 0;
};

// Tells the parent why the child could not become the program, and ends it.
[[noreturn]] void fail_in_child(int report, int error_number) {
    while (::write(report, &error_number, sizeof error_number) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The child's side between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_child(const ForkRequest& request, pid_t parent) {
    // Killed with the supervisor, however it ends (a crash, SIGKILL), so no
    // server outlives it holding its port. The signal is tied to the thread
    // that forked, which is why every fork happens on the spawner thread.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (::dup2(request.out, STDOUT_FILENO) < 0 || ::dup2(request.err, STDERR_FILENO) < 0) fail_in_child(request.exec_report, errno);
    // No descriptor of the supervisor beyond the three standard streams
    // reaches the server: the toolkit and the launcher leave some open
    // without close-on-exec. Marked rather than closed, so the report pipe
    // works until the exec.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            if (fd != request.exec_report) ::close(fd);
        }
    }
    // The supervisor may block or ignore signals for its own reasons; the
    // child starts from the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    ::execve(request.program, request.argv, environ);
    fail_in_child(request.exec_report, errno);
}

// The one thread that forks every child. It lives as long as the process:
// a parent-death signal fires when the forking thread ends, and the threads
// that ask for a child (command tasks, the start-up thread) end early.
class Spawner {
public:
    Spawner() { std::thread([this] { serve(); }).detach(); }

    // Forks on the spawner thread and waits for it; the child's pid, or -1
    // with request.fork_error set.
    pid_t fork_child(ForkRequest& request) {
        Job job{&request};
        std::unique_lock lock(mutex_);
        queue_.push_back(&job);
        wake_.notify_all();
        done_.wait(lock, [&] { return job.finished; });
        return job.pid;
    }

private:
    struct Job {
        ForkRequest* request;
        pid_t pid = -1;
        bool finished = false;
    };

    [[noreturn]] void serve() {
        const pid_t self = ::getpid();
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Job* job = queue_.front();
            queue_.pop_front();
            const pid_t pid = ::fork();
            if (pid == 0) become_child(*job->request, self);
            if (pid < 0) job->request->fork_error = errno;
            job->pid = pid;
            job->finished = true;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> queue_;
};

Spawner& spawner() {
    // Never destroyed: its thread must outlive every child. A forked copy of
    // this process has none of its threads, so it makes its own.
    static std::mutex mutex;
    static Spawner* instance = nullptr;
    static pid_t owner = -1;
    std::lock_guard lock(mutex);
    if (instance == nullptr || owner != ::getpid()) {
        instance = new Spawner;
        owner = ::getpid();
    }
    return *instance;
}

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
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls may run in the child of a threaded process.
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos) return Error(files::error_text(EINVAL));
    }
    if (program.native().find('\0') != std::string::npos) return Error(files::error_text(EINVAL));
    std::vector<std::string> strings;
    strings.reserve(args.size() + 1);
    strings.push_back(program.string());
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    Pipe out;
    Pipe err;
    Pipe exec_report;
    // Close-on-exec from the start: a pipe end that leaked into another
    // child would keep this child's stream open after it has ended.
    if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0 ||
        ::pipe2(exec_report.fds, O_CLOEXEC) != 0) {
        return Error(files::error_text(errno));
    }

    ForkRequest request{program.c_str(), argv.data(), out.fds[1], err.fds[1], exec_report.fds[1]};
    const pid_t pid = spawner().fork_child(request);
    out.close_write();
    err.close_write();
    exec_report.close_write();
    if (pid < 0) return Error(files::error_text(request.fork_error));

    // The report pipe closes at a successful exec; otherwise the child
    // writes its errno there before it exits.
    int exec_error = 0;
    ssize_t n;
    while ((n = ::read(exec_report.fds[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Error(files::error_text(exec_error));
    }

    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        // Without a handle the child cannot be supervised safely. It is not
        // reaped yet, so its id still names it.
        const int saved = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Error(files::error_text(saved));
    }
    return SpawnedChild{std::make_shared<ChildProcess>(pid, pidfd), OutputPipe(out.release_read()),
                        OutputPipe(err.release_read())};
}

}  // namespace tessel::platform
