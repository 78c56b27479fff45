#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessel::testing {

using namespace std::chrono_literals;

struct LaunchOptions {
    std::vector<std::string> argv;
    std::filesystem::path cwd;                           // empty: inherited
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes
    bool clean_log_env = true;                           // drop QUARLET_LOG and NO_COLOR unless set here
    bool pipe_stdin = false;                             // a pipe for write_stdin(), else /dev/null
};

// A child process with both output streams captured by reader threads.
class ChildProcess {
public:
    explicit ChildProcess(const LaunchOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until a complete line of standard output satisfies `match`;
    // returns it, or nullopt on timeout or when the stream ended first.
    std::optional<std::string> wait_for_stdout_line(const std::function<bool(const std::string&)>& match,
                                                    std::chrono::milliseconds timeout = 10s);
    std::optional<std::string> wait_for_stderr_line(const std::function<bool(const std::string&)>& match,
                                                    std::chrono::milliseconds timeout = 10s);

    // With LaunchOptions::pipe_stdin: writes to the child's standard input,
    // and closes it. A write to a child that no longer reads fails (false)
    // where SIGPIPE is ignored; otherwise that signal ends the caller.
    bool write_stdin(std::string_view text);
    void close_stdin();

    void send_signal(int signal_number);
    // Exit status (or 128 + signal); nullopt on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);

    // Everything captured so far (complete after wait_exit).
    std::string stdout_text();
    std::string stderr_text();

private:
    struct Stream {
        int fd = -1;
        std::string data;
        bool ended = false;
        std::thread reader;
    };
    void read_loop(Stream& stream);
    std::optional<std::string> wait_for_line(Stream& stream, const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> exit_status_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Stream out_;
    Stream err_;
};

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end (killing it after the timeout).
RunResult run_to_exit(const LaunchOptions& options, std::chrono::milliseconds timeout = 20s);

}  // namespace tessel::testing
