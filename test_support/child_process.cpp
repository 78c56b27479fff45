/*
 * Starts a program with its output streams on pipes and lets a test wait for lines, feed its
 * input, signal it and collect its exit status. Two reader threads append what arrives to their
 * stream's text under one mutex and wake waiters through a shared condition variable. The process
 * ID, the input descriptor and the exit status are used without that mutex, so the calls that
 * touch them belong to one controlling thread. Waiting for the exit also joins the readers, which
 * makes the captured text complete.
 */
#include "test_support/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tessel::testing {
namespace {

std::vector<std::string> build_environment(const LaunchOptions& options) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // This comes before the caller's own settings, so a test can still set either variable on
    // purpose.
    if (options.clean_log_env) {
        vars.erase("QUARLET_LOG");
        vars.erase("NO_COLOR");
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const LaunchOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
        (options.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are close-on-exec, but the copies made by dup2 are not, so the child keeps just
    // its standard streams.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    if (options.pipe_stdin) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    // The three streams only: what the test holds (an upstream's listening
    // socket, say) is none of the program's.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::vector<char*> argv;
    // The pointers borrow the strings in the options, which stay alive until the spawn call
    // returns.
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto env_strings = build_environment(options);
    std::vector<char*> envp;
    for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // argv[0] must be a path: posix_spawn() does not search PATH.
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The parent must close its copies of the write ends, or the readers would never see the end
    // of the streams.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (options.pipe_stdin) ::close(in_pipe[0]);
    // Without a stdin pipe this is -1, which close_stdin() takes as nothing to close.
    stdin_fd_ = in_pipe[1];
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        close_stdin();
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    }
    // The descriptors are set before the threads start, since the readers use them without the
    // lock.
    out_.fd = out_pipe[0];
    err_.fd = err_pipe[0];
    out_.reader = std::thread([this] { read_loop(out_); });
    err_.reader = std::thread([this] { read_loop(err_); });
}

// The child must be gone before the joins, because a running child holds its pipes open and the
// readers would go on waiting.
ChildProcess::~ChildProcess() {
    close_stdin();
    if (!exit_status_) {
        ::kill(pid_, SIGKILL);
        wait_exit(5s);
    }
    if (out_.reader.joinable()) out_.reader.join();
    if (err_.reader.joinable()) err_.reader.join();
    ::close(out_.fd);
    ::close(err_.fd);
}

void ChildProcess::read_loop(Stream& stream) {
    char buffer[8192];
    for (;;) {
        // The blocking read happens outside the lock, so waiters can look at the text meanwhile.
        const ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        // Zero is the end of the stream; a read error is treated the same way.
        if (n <= 0) {
            stream.ended = true;
            changed_.notify_all();
            return;
        }
        stream.data.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
}

std::optional<std::string> ChildProcess::wait_for_line(Stream& stream,
                                                       const std::function<bool(const std::string&)>& match,
                                                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    // Each call scans from the start of the captured text, so a line that arrived or matched
    // earlier can match again.
    std::size_t scanned = 0;
    for (;;) {
        std::size_t nl;
        // With "a\nbc" captured, "a" is tested and scanning moves to offset 2; "bc" waits for its
        // newline. The matcher runs with the mutex held, so it must not ask for the captured text.
        while ((nl = stream.data.find('\n', scanned)) != std::string::npos) {
            std::string line = stream.data.substr(scanned, nl - scanned);
            scanned = nl + 1;
            if (match(line)) return line;
        }
        // Tested after the scan, so complete lines that came just before the end still count.
        if (stream.ended) return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
}

std::optional<std::string> ChildProcess::wait_for_stdout_line(const std::function<bool(const std::string&)>& match,
                                                              std::chrono::milliseconds timeout) {
    return wait_for_line(out_, match, timeout);
}

std::optional<std::string> ChildProcess::wait_for_stderr_line(const std::function<bool(const std::string&)>& match,
                                                              std::chrono::milliseconds timeout) {
    return wait_for_line(err_, match, timeout);
}

bool ChildProcess::write_stdin(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(stdin_fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A pipe may take only part of the text, so the rest is sent in the next round.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ChildProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    // The reset makes a second call harmless, as when the destructor follows an explicit close.
    stdin_fd_ = -1;
}

void ChildProcess::send_signal(int signal_number) {
    // Once the child is reaped, its process ID may belong to another process.
    if (!exit_status_) ::kill(pid_, signal_number);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Kept because a child can be reaped only once. A death by SIGKILL, signal 9, gives
            // 137.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Let the readers collect everything the child wrote.
            if (out_.reader.joinable()) out_.reader.join();
            if (err_.reader.joinable()) err_.reader.join();
            return exit_status_;
        }
        // Tested after the poll, so even a zero timeout notices a child that has already ended.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::string ChildProcess::stdout_text() {
    std::lock_guard lock(mutex_);
    return out_.data;
}

std::string ChildProcess::stderr_text() {
    std::lock_guard lock(mutex_);
    return err_.data;
}

RunResult run_to_exit(const LaunchOptions& options, std::chrono::milliseconds timeout) {
    ChildProcess child(options);
    RunResult result;
    auto status = child.wait_exit(timeout);
    if (!status) {
        child.send_signal(SIGKILL);
        status = child.wait_exit(5s);
    }
    // Stays -1 if the child could not be reaped even after the kill.
    result.status = status.value_or(-1);
    result.out = child.stdout_text();
    result.err = child.stderr_text();
    return result;
}

}  // namespace tessel::testing
