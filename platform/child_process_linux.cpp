#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    void close_read() { close_fd(fds[0]); }
    void close_write() { close_fd(fds[1]); }
    int release_read() { return std::exchange(fds[0], -1); }
    int release_write() { return std::exchange(fds[1], -1); }
};

struct StartRequest {
    const char* program;
    char* const* argv;
    int out;
    int err;
    int exec_report;
    // For the group guard: the reading end of its pipe, the pipe where it
    // reports why it could not start, and /dev/null for its output (-1:
    // closed instead).
    int guard_pipe;
    int guard_report;
    int null_device;
    int start_error = 0;
    int guard_start_error = 0;
};

// The group guard's program: it waits for the end of its standard input
// (this process gives it nothing, and ends it by closing its end or by
// ending) and then kills its own group. It is a member of that group while
// it does so, so the id cannot name another group by then. Its own builtins
// only, so no PATH and no environment are needed.
constexpr const char* guard_shell = "/bin/sh";
constexpr const char* guard_script = "while read -r line; do :; done; kill -s KILL 0";

// Code that runs in a child between its start and its exec. The child shares
// this process's memory until then (see Spawner), so it runs uninstrumented:
// a sanitizer's bookkeeping there would be this process's, on a stack it
// does not know.
#define CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

// Tells the parent why the child could not become the program, and ends it.
[[noreturn]] CHILD_CODE void fail_in_child(int report, int error_number) {
    while (::write(report, &error_number, sizeof error_number) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Only the three standard streams reach the program: the toolkit and the
// launcher leave descriptors open without close-on-exec. Marked rather than
// closed, so that the report pipe works until the exec.
CHILD_CODE void close_other_descriptors_at_exec(int report) {
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            if (fd != report) ::close(fd);
        }
    }
}

// The supervisor may block, catch or ignore signals for its own reasons; a
// child starts with none blocked and none caught, and SIGPIPE at its default
// (other ignored signals stay ignored, as with any exec). Its signals arrive
// blocked (see Spawner): every handler goes first, since one run before the
// exec would run this process's code on its memory.
CHILD_CODE void reset_signals() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) != 0) continue;
        const bool caught = (current.sa_flags & SA_SIGINFO) != 0 ||
                            (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (caught || signal_number == SIGPIPE) ::sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The child's side between its start and its exec: only async-signal-safe
// calls.
[[noreturn]] CHILD_CODE void become_child(const StartRequest& request, pid_t parent) {
    // Killed with the supervisor, however it ends (a crash, SIGKILL), so no
    // server outlives it holding its port. The signal is tied to the thread
    // that started it, which is why every child starts on the spawner thread.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    // A group of its own, so that what it starts can be ended with it (the
    // parent does the same, so that the group exists when the guard joins).
    if (::setpgid(0, 0) != 0) fail_in_child(request.exec_report, errno);
    if (::dup2(request.out, STDOUT_FILENO) < 0 || ::dup2(request.err, STDERR_FILENO) < 0) fail_in_child(request.exec_report, errno);
    close_other_descriptors_at_exec(request.exec_report);
    reset_signals();
    ::execve(request.program, request.argv, environ);
    fail_in_child(request.exec_report, errno);
}

// What a child started by the spawner runs, with where it is told to.
struct ChildStart {
    const StartRequest* request;
    pid_t pid;  // the supervisor's for the program, the group for the guard
    void* guard_stack_top;
};

[[noreturn]] CHILD_CODE void become_guard(const StartRequest& request, pid_t group);

CHILD_CODE int run_child(void* start) {
    const auto& what = *static_cast<const ChildStart*>(start);
    become_child(*what.request, what.pid);
}

CHILD_CODE int run_guard(void* start) {
    const auto& what = *static_cast<const ChildStart*>(start);
    become_guard(*what.request, what.pid);
}

// A child that shares this process's memory and holds up the calling thread
// until it has called exec or ended, as posix_spawn() starts its children:
// the parent's page tables are not copied, which for a process the size of
// a desktop program costs tens of milliseconds a fork. The child runs `entry`
// on `stack_top`; only async-signal-safe calls, and no return from it.
CHILD_CODE pid_t start_sharing_child(int (*entry)(void*), void* stack_top, ChildStart& start) {
    return static_cast<pid_t>(::clone(entry, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &start));
}

// A short-lived child of the supervisor: it starts the guard of the child's
// group and ends at once, so that the guard is nobody's child here and the
// system reaps it.
CHILD_CODE int run_guard_starter(void* start) {
    auto& what = *static_cast<ChildStart*>(start);
    if (start_sharing_child(&run_guard, what.guard_stack_top, what) < 0) fail_in_child(what.request->guard_report, errno);
    ::_exit(0);
}

[[noreturn]] CHILD_CODE void become_guard(const StartRequest& request, pid_t group) {
    if (::setpgid(0, group) != 0) fail_in_child(request.guard_report, errno);
    if (::dup2(request.guard_pipe, STDIN_FILENO) < 0) fail_in_child(request.guard_report, errno);
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (request.null_device < 0 || ::dup2(request.null_device, fd) < 0) ::close(fd);
    }
    close_other_descriptors_at_exec(request.guard_report);
    reset_signals();
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(guard_script),
                          const_cast<char*>("tessel-group-guard"), nullptr};
    char* const no_environment[] = {nullptr};
    ::execve(guard_shell, argv, no_environment);
    fail_in_child(request.guard_report, errno);
}

// The one thread that starts every child. It lives as long as the process:
// a parent-death signal fires when the starting thread ends, and the threads
// that ask for a child (command tasks, the start-up thread) end early.
class Spawner {
public:
    Spawner() {
        // Two stacks for the children while they share this process's
        // memory: the program's (and then the guard starter's), and the
        // guard's, which starts while its starter waits. A page below each
        // is left inaccessible.
        const auto guard_page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* area = ::mmap(nullptr, 2 * (stack_size + guard_page), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (area != MAP_FAILED) {
            auto* base = static_cast<char*>(area);
            (void)::mprotect(base, guard_page, PROT_NONE);
            (void)::mprotect(base + stack_size + guard_page, guard_page, PROT_NONE);
            stack_tops_[0] = base + guard_page + stack_size;
            stack_tops_[1] = base + 2 * (guard_page + stack_size);
        }
        std::thread([this] { serve(); }).detach();
    }

    // Starts the child on the spawner thread and waits for it; its pid, or -1
    // with request.start_error set.
    pid_t start_child(StartRequest& request) {
        Job job{&request};
        std::unique_lock lock(mutex_);
        queue_.push_back(&job);
        wake_.notify_all();
        done_.wait(lock, [&] { return job.finished; });
        return job.pid;
    }

private:
    struct Job {
        StartRequest* request;
        pid_t pid = -1;
        bool finished = false;
    };

    [[noreturn]] void serve() {
        const pid_t self = ::getpid();
        sigset_t all;
        sigfillset(&all);
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Job* job = queue_.front();
            queue_.pop_front();
            // Every signal is blocked while the children start, so none
            // arrives in one before it has dropped this process's handlers.
            sigset_t previous;
            ::pthread_sigmask(SIG_SETMASK, &all, &previous);
            ChildStart start{job->request, self, stack_tops_[1]};
            const pid_t pid = stack_tops_[0] == nullptr ? (errno = ENOMEM, -1)
                                                        : start_sharing_child(&run_child, stack_tops_[0], start);
            if (pid < 0) {
                job->request->start_error = errno;
            } else {
                // Also here, so that the group exists before the guard joins
                // it; fails harmlessly once the child has done it and exec'd.
                (void)::setpgid(pid, pid);
                start.pid = pid;
                const pid_t middle = start_sharing_child(&run_guard_starter, stack_tops_[0], start);
                if (middle < 0) {
                    job->request->guard_start_error = errno;
                } else {
                    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
                    }
                }
            }
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            job->pid = pid;
            job->finished = true;
            done_.notify_all();
        }
    }

    // Generous: the children's code is small, but a sanitizer's runtime
    // may still be called from a library function.
    static constexpr std::size_t stack_size = 256 * 1024;
    void* stack_tops_[2] = {nullptr, nullptr};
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

struct OutputPipe::Native {
    int fd = -1;
    // The child whose output this is, or none for a plain pipe.
    std::shared_ptr<ChildProcess> writer;
    std::optional<std::chrono::steady_clock::time_point> writer_ended;
    // Bytes that were in the pipe when the writer ended, not read yet.
    std::size_t owed = 0;

    ~Native() { close_fd(fd); }
};

struct ChildProcess::Native {
    pid_t pid = -1;
    int pidfd = -1;
    // The writing end of the group guard's pipe (see spawn_with_output_pipes),
    // or -1.
    int guard = -1;
};

OutputPipe::OutputPipe() = default;
OutputPipe::OutputPipe(std::unique_ptr<Native> native) : native_(std::move(native)) {}
OutputPipe::~OutputPipe() = default;
OutputPipe::OutputPipe(OutputPipe&& other) noexcept = default;
OutputPipe& OutputPipe::operator=(OutputPipe&& other) noexcept = default;

void OutputPipe::close() {
    if (native_) close_fd(native_->fd);
}

Result<std::size_t> OutputPipe::read(std::span<char> buffer) {
    if (!native_) return Error(files::error_text(EBADF));
    Native& pipe = *native_;
    for (;;) {
        if (pipe.writer && pipe.owed == 0) {
            // Output, or the writer's end; once it has ended, output for the
            // rest of the grace only.
            pollfd watched[2] = {{pipe.fd, POLLIN, 0}, {pipe.writer->native_->pidfd, POLLIN, 0}};
            int timeout = -1;
            if (pipe.writer_ended) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*pipe.writer_ended + writer_grace -
                                                                               std::chrono::steady_clock::now());
                if (left.count() <= 0) return std::size_t{0};
                timeout = static_cast<int>(left.count());
            }
            const int ready = ::poll(watched, pipe.writer_ended ? 1 : 2, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return Error(files::error_text(errno));
            }
            if (ready == 0) return std::size_t{0};
            if (!pipe.writer_ended && watched[1].revents != 0) {
                // Its forks go with it; they usually hold the pipe too, which
                // then ends at once.
                pipe.writer_ended = std::chrono::steady_clock::now();
                int pending = 0;
                if (::ioctl(pipe.fd, FIONREAD, &pending) == 0 && pending > 0) pipe.owed = static_cast<std::size_t>(pending);
                (void)pipe.writer->kill();
            }
            if (watched[0].revents == 0) continue;
        }
        const ssize_t n = ::read(pipe.fd, buffer.data(), buffer.size());
        if (n >= 0) {
            pipe.owed -= std::min(pipe.owed, static_cast<std::size_t>(n));
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) return Error(files::error_text(errno));
    }
}

ChildProcess::ChildProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}

ChildProcess::~ChildProcess() {
    close_fd(native_->pidfd);
    // An unreaped child keeps its guard: see the declaration.
    if (reaped_) close_fd(native_->guard);
}

std::int64_t ChildProcess::id() const { return native_->pid; }

ChildPoll ChildProcess::poll() {
    std::lock_guard lock(mutex_);
    if (ended_) return *ended_;
    siginfo_t info{};
    for (;;) {
        // WNOWAIT: the exit is seen, the child stays a zombie, and its id
        // (its group's id) stays taken until wait() has ended the group.
        if (::waitid(P_PIDFD, static_cast<id_t>(native_->pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        // Collected by someone else (SIGCHLD ignored, say): it has ended.
        if (errno == ECHILD) {
            reaped_ = true;
            return *(ended_ = ChildPoll{ChildPoll::State::exited, std::nullopt});
        }
        return ChildPoll{ChildPoll::State::failed, std::nullopt};
    }
    if (info.si_pid == 0) return ChildPoll{ChildPoll::State::running, std::nullopt};
    const int status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return *(ended_ = ChildPoll{ChildPoll::State::exited, status});
}

void ChildProcess::end_group_locked() {
    // The child leads the group and is not reaped: alive or a zombie, it
    // holds the id, so the signal reaches its own group and no other. Once
    // reaped, only the guard (a member) may still end the group.
    if (!reaped_) (void)::kill(-native_->pid, SIGKILL);
    // The guard ends whatever is left of the group when its pipe ends (it
    // is one of the group's members, so it is usually gone already).
    close_fd(native_->guard);
}

Status ChildProcess::kill() {
    std::lock_guard lock(mutex_);
    const bool sent = send_signal(native_->pidfd, SIGKILL) == 0 || errno == ESRCH;
    const int error_number = errno;
    end_group_locked();
    if (sent) return success();
    return Error(files::error_text(error_number));
}

void ChildProcess::wait() {
    ChildPoll state;
    for (;;) {
        state = poll();
        if (state.state != ChildPoll::State::running) break;
        // The handle becomes readable when the child ends; waiting here
        // holds no lock.
        pollfd watched{native_->pidfd, POLLIN, 0};
        while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
        }
    }
    std::lock_guard lock(mutex_);
    end_group_locked();
    if (reaped_ || state.state != ChildPoll::State::exited) return;
    // The group has been ended first; from here on the id is free.
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(native_->pidfd), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
    }
    reaped_ = true;
}

Result<SpawnedChild> spawn_with_output_pipes(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) {
    // Everything the child needs is made before it starts: after that, only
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
    Pipe guard;
    Pipe guard_report;
    // Close-on-exec from the start: a pipe end that leaked into another
    // child would keep this child's stream (or its guard) open after it has
    // ended.
    for (Pipe* pipe : {&out, &err, &exec_report, &guard, &guard_report}) {
        if (::pipe2(pipe->fds, O_CLOEXEC) != 0) return Error(files::error_text(errno));
    }
    const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    StartRequest request{program.c_str(),  argv.data(), out.fds[1], err.fds[1], exec_report.fds[1],
                        guard.fds[0],     guard_report.fds[1],     null_device};
    const pid_t pid = spawner().start_child(request);
    if (null_device >= 0) ::close(null_device);
    out.close_write();
    err.close_write();
    exec_report.close_write();
    guard_report.close_write();
    guard.close_read();
    if (pid < 0) return Error(files::error_text(request.start_error));

    // Ends a child that cannot be supervised as it should. It is not reaped
    // yet, so its id still names it and its group; the guard, if it came
    // up, ends with the group.
    const auto give_up = [pid](int error_number) -> Result<SpawnedChild> {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Error(files::error_text(error_number));
    };
    // A report pipe closes at a successful exec; otherwise the child (or
    // the guard) writes its errno there before it exits.
    const auto reported_error = [](Pipe& report) {
        int error_number = 0;
        ssize_t n;
        while ((n = ::read(report.fds[0], &error_number, sizeof error_number)) < 0 && errno == EINTR) {
        }
        return n == static_cast<ssize_t>(sizeof error_number) ? error_number : 0;
    };
    if (const int exec_error = reported_error(exec_report)) return give_up(exec_error);
    if (request.guard_start_error != 0) return give_up(request.guard_start_error);
    if (const int guard_error = reported_error(guard_report)) return give_up(guard_error);

    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) return give_up(errno);
    auto process = std::make_shared<ChildProcess>(
        std::make_unique<ChildProcess::Native>(ChildProcess::Native{pid, pidfd, guard.release_write()}));
    const auto reading_end = [&process](Pipe& pipe) {
        auto native = std::make_unique<OutputPipe::Native>();
        native->fd = pipe.release_read();
        native->writer = process;
        return OutputPipe(std::move(native));
    };
    return SpawnedChild{process, reading_end(out), reading_end(err)};
}

}  // namespace tessel::platform
