#pragma once

// Drives the command harness (manager_command_harness) from a test: one
// process per scenario, commands written to its standard input, its output
// lines read back. See command_harness.cpp for the line formats.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/child_process.hpp"

namespace tessel::manager::testing {

using namespace std::chrono_literals;

struct HarnessOptions {
    std::filesystem::path cwd;                              // empty: the test's own
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes
};

class Harness {
public:
    Harness(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
            HarnessOptions options = {});
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Runs one command and returns its answer: "ok JSON" or "error \"TEXT\"".
    std::string run(std::string_view line);
    // Sends a line without waiting for anything.
    void send(std::string_view line);

    // Waits until `count` output lines in all satisfy `match`.
    bool wait_for(const std::function<bool(const std::string&)>& match, int count = 1,
                  std::chrono::milliseconds timeout = 30s);
    bool wait_for_line(const std::string& line, int count = 1, std::chrono::milliseconds timeout = 30s) {
        return wait_for([&](const std::string& l) { return l == line; }, count, timeout);
    }

    // Every output line so far, and those equal to `line`, counted.
    std::vector<std::string> lines();
    int count(const std::string& line);
    // Output lines that begin with "call ", without that prefix.
    std::vector<std::string> calls();

    // The process id of the server's registered child, if any.
    std::optional<pid_t> child_pid(std::string_view id);

    // Ends the input and waits for the harness to end: its exit status.
    int finish();
    // Ends the harness at once (SIGKILL), as a crash would.
    void kill();

private:
    std::unique_ptr<tessel::testing::ChildProcess> process_;
    int answers_ = 0;
    int markers_ = 0;
    std::optional<int> exit_status_;
};

// Lines the harness prints for host calls.
std::string status_event(std::string_view id, std::string_view status);
std::string output_event(std::string_view id, std::string_view line, std::string_view stream);

// True when no process with the id exists any more, zombies included.
bool process_gone(pid_t pid);
// Waits (with a time limit) until process_gone.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds timeout = 30s);
// True while the process runs: neither gone nor a zombie that its new
// parent has not reaped yet.
bool process_running(pid_t pid);
bool wait_until_not_running(pid_t pid, std::chrono::milliseconds timeout = 30s);

}  // namespace tessel::manager::testing
