#pragma once

// Child processes whose standard output and standard error come back through
// pipes, for a program that supervises long-running children.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tessel::platform {

// The reading end of a child's output pipe, closed when dropped.
class OutputPipe {
public:
    OutputPipe() = default;
    explicit OutputPipe(int fd) : fd_(fd) {}
    ~OutputPipe();
    OutputPipe(OutputPipe&& other) noexcept;
    OutputPipe& operator=(OutputPipe&& other) noexcept;
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    // Waits for output and reads what is there, up to the buffer's size:
    // the number of bytes read, 0 at the end of the stream (every writer has
    // closed its end). The error is the system's text.
    Result<std::size_t> read(std::span<char> buffer);

    void close();

private:
    int fd_ = -1;
};

// What a poll without waiting found.
struct ChildPoll {
    enum class State { running, exited, failed };
    State state = State::running;
    // When exited: the exit code, or 128 plus the number of the signal that
    // ended it; nullopt when the status was collected elsewhere.
    std::optional<int> exit_status;
};

// A started child. The handle is a process file descriptor, so a signal can
// never reach another process that was later given the same id. Dropping
// the handle neither ends the process nor waits for it.
class ChildProcess {
public:
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t id() const { return pid_; }

    // Whether the child still runs, without waiting. An exited child is
    // reaped here, so it does not stay behind as a zombie.
    ChildPoll poll();

    // Forced termination (SIGKILL); it does not wait for the end. A child
    // that has already ended counts as terminated.
    Status kill();

    // Waits until the child has ended and reaps it.
    void wait();

private:
    pid_t pid_;
    int pidfd_;
    std::mutex mutex_;  // around the collection of the exit status
    std::optional<ChildPoll> ended_;
};

struct SpawnedChild {
    std::shared_ptr<ChildProcess> process;
    OutputPipe out;
    OutputPipe err;
};

// Starts `program` with the argument vector (no shell is involved; each
// argument reaches the child as it is), standard output and standard error
// on two new pipes, and standard input, the environment and the working
// folder inherited. No other descriptor of this process reaches the child,
// and the pipes are close-on-exec on this side, so no other child can hold
// one open. The child starts with no signal blocked and SIGPIPE at its
// default action, and is killed when this process ends in any way (it never
// outlives its supervisor). The error is the system's text.
Result<SpawnedChild> spawn_with_output_pipes(const std::filesystem::path& program,
                                             const std::vector<std::string>& args);

}  // namespace tessel::platform
