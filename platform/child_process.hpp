#pragma once

// Child processes whose standard output and standard error come back through
// pipes, for a program that supervises long-running children.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tessel::platform {

class ChildProcess;

// The reading end of a child's output pipe, closed when dropped.
class OutputPipe {
public:
    // How long the pipe of a child that has ended is still read.
    static constexpr std::chrono::milliseconds writer_grace{1000};

    // The system's end of the pipe and what it knows of its writer; only
    // the platform's implementation (spawn_with_output_pipes) makes one.
    struct Native;

    OutputPipe();
    explicit OutputPipe(std::unique_ptr<Native> native);
    ~OutputPipe();
    OutputPipe(OutputPipe&& other) noexcept;
    OutputPipe& operator=(OutputPipe&& other) noexcept;
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    // Waits for output and reads what is there, up to the buffer's size:
    // the number of bytes read, 0 at the end of the stream (every writer has
    // closed its end). The error is the system's text.
    //
    // A child's pipe also ends `writer_grace` after the child itself has
    // ended: its process group is ended then (ChildProcess::kill), and a
    // process that left the group may hold the pipe open for ever. What was
    // in the pipe when the child ended is read first, however long that
    // takes, so that a slow reader loses none of the child's output.
    Result<std::size_t> read(std::span<char> buffer);

    void close();

private:
    std::unique_ptr<Native> native_;
};

// What a poll without waiting found.
struct ChildPoll {
    enum class State { running, exited, failed };
    State state = State::running;
    // When exited: the exit code, or 128 plus the number of the signal that
    // ended it; nullopt when the status was collected elsewhere.
    std::optional<int> exit_status;
};

// A started child. It leads a process group of its own, which every process
// it starts belongs to unless that process leaves it on purpose, and ending
// the child ends that whole group. The handle is a process file descriptor,
// so a signal can never reach another process that was later given the
// same id; and the child is reaped only after its group has been ended, so
// the group's id (the child's id) cannot name another group while it is
// signalled.
class ChildProcess {
public:
    // The system's handles of the child; only the platform's implementation
    // (spawn_with_output_pipes) makes them.
    struct Native;

    explicit ChildProcess(std::unique_ptr<Native> native);
    // Dropping the handle of a child that has not been waited for neither
    // ends it nor waits for it: it and its group then live until they end
    // by themselves or this process ends.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The system's number for the child, as process lists show it.
    std::int64_t id() const;

    // Whether the child still runs, without waiting. An exited child is not
    // reaped here: it stays a zombie until wait().
    ChildPoll poll();

    // Forced termination (SIGKILL) of the child and of every process of its
    // group; it does not wait for their end. A child that has already
    // ended counts as terminated, and what is left of its group is ended.
    Status kill();

    // Waits until the child has ended, ends what is left of its group and
    // reaps the child, so that no zombie stays behind.
    void wait();

private:
    friend class OutputPipe;  // watches the child's handle while it reads

    void end_group_locked();

    std::unique_ptr<Native> native_;
    std::mutex mutex_;  // around the reaping and what depends on it
    bool reaped_ = false;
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
// default action, in a new process group that it leads.
//
// The child and its whole group never outlive this process, however it
// ends (a crash, SIGKILL): the child gets SIGKILL as its parent-death
// signal, and a guard process in its group, /bin/sh waiting for the end of
// a pipe whose only writing end this process holds, ends the group when
// that pipe ends: `kill -KILL 0` from a member of the group itself, so it
// can never reach another group that was later given the same id. The
// guard ends with the group, or when the handle ends or reaps the child.
// The error is the system's text.
Result<SpawnedChild> spawn_with_output_pipes(const std::filesystem::path& program,
                                             const std::vector<std::string>& args);

}  // namespace tessel::platform
