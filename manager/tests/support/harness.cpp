/*
 * Runs the command harness as a child process, writes commands to its standard input and finds the
 * results in its standard output. Replies carry no number, so the class counts them: answers_ and
 * markers_ say which matching line belongs to the latest request. Once exit_status_ is set, the
 * process has been dealt with and finish() and kill() do nothing more. The free functions build
 * expected output lines and look up processes in /proc.
 */
#include "harness.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"

namespace tessel::manager::testing {

Harness::Harness(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
                 HarnessOptions options) {
    // A harness that died must fail the test, not end it.
    ::signal(SIGPIPE, SIG_IGN);
    tessel::testing::LaunchOptions launch;
    launch.argv = {MANAGER_COMMAND_HARNESS, data_dir.string(), resource_dir.string()};
    launch.cwd = std::move(options.cwd);
    launch.env = std::move(options.env);
    launch.pipe_stdin = true;
    process_ = std::make_unique<tessel::testing::ChildProcess>(launch);
}

Harness::~Harness() {
    // Skipped after finish() or kill(), which have already waited for the process.
    if (!exit_status_) finish();
}

void Harness::send(std::string_view line) {
    if (!process_->write_stdin(std::string(line) + "\n")) throw std::runtime_error("the harness has gone");
}

std::string Harness::run(std::string_view line) {
    send(line);
    // The third run() wants the third answer line, counted from the start of the output. A command
    // that answers must therefore go through run(): sent with send(), its answer would be taken
    // for that of a later run().
    const int wanted = ++answers_;
    int seen = 0;
    const auto answer = process_->wait_for_stdout_line(
        [&](const std::string& l) { return (l.starts_with("ok ") || l.starts_with("error ")) && ++seen == wanted; },
        60s);
    if (!answer) return "(no answer; stderr: " + process_->stderr_text() + ")";
    return *answer;
}

bool Harness::wait_for(const std::function<bool(const std::string&)>& match, int count,
                       std::chrono::milliseconds timeout) {
    int seen = 0;
    return process_->wait_for_stdout_line([&](const std::string& l) { return match(l) && ++seen == count; }, timeout)
        .has_value();
}

std::vector<std::string> Harness::lines() {
    std::vector<std::string> out;
    std::istringstream text(process_->stdout_text());
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
}

int Harness::count(const std::string& line) {
    int n = 0;
    for (const auto& l : lines()) n += l == line ? 1 : 0;
    return n;
}

std::vector<std::string> Harness::calls() {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
        if (l.starts_with("call ")) out.push_back(l.substr(5));
    }
    return out;
}

std::optional<pid_t> Harness::child_pid(std::string_view id) {
    const std::string prefix = "pid " + std::string(id) + " ";
    send("#pid " + std::string(id));
    // Pid replies have a counter of their own, so these requests do not disturb the numbering of
    // answers.
    const int wanted = ++markers_;
    int seen = 0;
    const auto line = process_->wait_for_stdout_line(
        [&](const std::string& l) { return l.starts_with("pid ") && ++seen == wanted; }, 60s);
    // For id "a", the line "pid a 4711" gives 4711, while "pid a none" gives nullopt, as does a
    // time-out.
    if (!line || !line->starts_with(prefix) || line->substr(prefix.size()) == "none") return std::nullopt;
    return static_cast<pid_t>(std::stol(line->substr(prefix.size())));
}

int Harness::finish() {
    if (exit_status_) return *exit_status_;
    process_->close_stdin();
    // The end of input asks the harness to stop; -1 stands for one that has not ended within 90
    // seconds. The stored value makes a second call return at once.
    exit_status_ = process_->wait_exit(90s).value_or(-1);
    return *exit_status_;
}

void Harness::kill() {
    if (exit_status_) return;
    process_->send_signal(SIGKILL);
    exit_status_ = process_->wait_exit(90s).value_or(-1);
}

std::string status_event(std::string_view id, std::string_view status) {
    // Callers compare whole lines, so this text must match the harness's output to the character.
    return "call emit server-status " + json::write_compact(nlohmann::json{{"id", id}, {"status", status}});
}

std::string output_event(std::string_view id, std::string_view line, std::string_view stream) {
    return "call emit server-output " +
           json::write_compact(nlohmann::json{{"id", id}, {"line", line}, {"stream", stream}});
}

bool process_gone(pid_t pid) {
    // A zombie keeps its /proc entry until it is reaped, so it does not count as gone.
    return !std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(pid));
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The state is checked before the deadline, so even a zero timeout gets one look. Polling also
    // works for processes that are not children of the test, which waitpid() cannot wait for.
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The command name stands in parentheses and may itself contain spaces or ")", so the last ")"
    // is the one that closes it. The state letter comes two characters later: in "12 (a) b) S 1"
    // the ")" at index 8 leads to "S" at index 10.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool wait_until_not_running(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process_running(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tessel::manager::testing
