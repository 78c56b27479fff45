// Runs the manager's command bodies against the fake host, one line of
// standard input at a time, so that process tests can drive a whole scenario
// in one process (which is then the parent of the started children).
//
//   manager_command_harness DATA_DIR RESOURCE_DIR
//
// TESSEL_TEST_SETTLE_MS, when set, is how long a start waits at most for its
// child to settle.
// Input lines:
//   NAME {ARGS}         runs a command (or start_auto_servers); ARGS is the
//                       front-end's JSON object and may be left out
//   &NAME {ARGS}        runs it on a thread of its own, like a runtime task
//   #join               waits for every command started with &
//   #window LABEL       makes the window exist
//   #fail-emit TEXT / #fail-open TEXT / #fail-window TEXT
//   #pid ID             prints "pid ID N", or "pid ID none"
//   #wait-readers       waits until every output reader has ended
//   #echo TEXT          prints "echo TEXT" (a marker in the output)
// Output lines:
//   ok JSON / error "TEXT"       answers, in input order (&ok / &error for
//                                commands started with &)
//   call TEXT                    every host call, e.g. call emit server-status {...}
// At the end of the input the harness waits for the & commands, kills every
// registered child like the application's exit and waits for the readers.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "data_files.hpp"
#include "fake_host.hpp"
#include "server_process.hpp"

namespace tessel::manager {
namespace {

using namespace std::chrono_literals;

std::mutex output_mutex;

void print(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

CommandResult dispatch(testing::FakeHost& host, const std::string& name, const nlohmann::json& args) {
    if (name == "start_auto_servers") {
        start_auto_servers(host);
        return CommandValue(nullptr);
    }
    if (auto result = run_command(host, name, args)) return std::move(*result);
    return Error(command_not_found_error(name));
}

void run_line(testing::FakeHost& host, const std::string& text, const std::string& answer_prefix) {
    const auto space = text.find(' ');
    const std::string name = text.substr(0, space);
    nlohmann::json args = nlohmann::json::object();
    if (space != std::string::npos) {
        auto parsed = json::parse(std::string_view(text).substr(space + 1));
        if (!parsed) {
            print(answer_prefix + "error " + json::write_compact(nlohmann::json("bad arguments: " + parsed.error().message)));
            return;
        }
        args = std::move(*parsed);
    }
    const CommandResult result = dispatch(host, name, args);
    if (result) {
        print(answer_prefix + "ok " + json::write_compact(*result));
    } else {
        print(answer_prefix + "error " + json::write_compact(nlohmann::json(result.error().message)));
    }
}

void print_pid(testing::FakeHost& host, const std::string& id) {
    const auto child = host.state().child(id);
    print("pid " + id + " " + (child ? std::to_string(child->id()) : "none"));
}

int run(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir) {
    testing::FakeHost host(data_dir, resource_dir);
    // A test may give starting children longer than the shipped bound.
    if (const char* bound = std::getenv("TESSEL_TEST_SETTLE_MS")) {
        host.state().settle_bound = std::chrono::milliseconds(std::atoi(bound));
    }
    // As the application does at its start.
    sweep_stale_temporaries(host);
    host.on_call([](const std::string& call) { print("call " + call); });
    // Like the real tray menu, which reads the process map: a refresh from
    // under its lock would hang here.
    host.on_refresh_tray_menu([&host] { (void)host.state().running_ids(); });

    std::vector<std::thread> background;
    const auto join_all = [&] {
        for (auto& thread : background) thread.join();
        background.clear();
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        const auto argument = [&](std::string_view directive) { return line.substr(directive.size()); };
        if (line == "#join") {
            join_all();
        } else if (line.starts_with("#window ")) {
            host.add_window(argument("#window "));
        } else if (line.starts_with("#fail-emit ")) {
            host.fail_emit(argument("#fail-emit "));
        } else if (line.starts_with("#fail-open ")) {
            host.fail_open(argument("#fail-open "));
        } else if (line.starts_with("#fail-window ")) {
            host.fail_window_requests(argument("#fail-window "));
        } else if (line.starts_with("#pid ")) {
            print_pid(host, argument("#pid "));
        } else if (line == "#wait-readers") {
            print(host.state().readers.wait_until_none(60s) ? "readers done" : "readers timeout");
        } else if (line.starts_with("#echo ")) {
            print("echo " + argument("#echo "));
        } else if (line.starts_with("&")) {
            background.emplace_back([&host, command = line.substr(1)] { run_line(host, command, "&"); });
        } else {
            run_line(host, line, "");
        }
    }
    join_all();
    if (!shutdown_server_processes(host.state(), 60s)) {
        // The readers still use the host: leave without destroying it.
        std::fprintf(stderr, "output readers still running\n");
        std::fflush(nullptr);
        std::_Exit(3);
    }
    return 0;
}

}  // namespace
}  // namespace tessel::manager

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DATA_DIR RESOURCE_DIR\n", argv[0]);
        return 2;
    }
    return tessel::manager::run(argv[1], argv[2]);
}
