#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <future>
#include <thread>

namespace tessel::platform {
namespace {

using namespace std::chrono_literals;

// Everything up to the end of the stream.
std::string read_all(OutputPipe& pipe) {
    std::string text;
    std::array<char, 256> buffer;
    for (;;) {
        const auto n = pipe.read(buffer);
        if (!n || *n == 0) return text;
        text.append(buffer.data(), *n);
    }
}

// Running, as opposed to gone or a zombie that nobody has reaped yet.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

SpawnedChild spawn_shell(const std::string& script) {
    auto spawned = spawn_with_output_pipes("/bin/sh", {"-c", script});
    if (!spawned) throw std::runtime_error(spawned.error().message);
    return std::move(*spawned);
}

TEST(SpawnWithOutputPipes, AMissingProgramGivesTheSystemsText) {
    const auto spawned = spawn_with_output_pipes("/nonexistent/quarlet", {"-r", "x"});
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error().message, "No such file or directory");
}

TEST(SpawnWithOutputPipes, ArgumentsArriveWholeAndBothStreamsAreCaptured) {
    auto child = spawn_shell("printf '<%s>' \"$PPID\" ' x '; echo oops >&2; exit 7");
    const std::string parent = std::to_string(::getpid());
    EXPECT_EQ(read_all(child.out), "<" + parent + ">< x >");
    EXPECT_EQ(read_all(child.err), "oops\n");
    child.process->wait();
    const auto polled = child.process->poll();
    EXPECT_EQ(polled.state, ChildPoll::State::exited);
    EXPECT_EQ(polled.exit_status, 7);

    auto with_blanks = spawn_with_output_pipes("/bin/echo", {"a b", "", "$HOME"});
    ASSERT_TRUE(with_blanks.ok());
    EXPECT_EQ(read_all(with_blanks->out), "a b  $HOME\n");
    with_blanks->process->wait();
}

TEST(ChildProcess, KillEndsTheChildAndAnEndedChildCountsAsKilled) {
    auto child = spawn_shell("exec sleep 60");
    EXPECT_EQ(child.process->poll().state, ChildPoll::State::running);
    ASSERT_TRUE(child.process->kill().ok());
    EXPECT_EQ(read_all(child.out), "");
    child.process->wait();
    const auto polled = child.process->poll();
    EXPECT_EQ(polled.state, ChildPoll::State::exited);
    EXPECT_EQ(polled.exit_status, 128 + SIGKILL);
    // Reaped: its id may already name another process, which the handle
    // never reaches.
    EXPECT_TRUE(child.process->kill().ok());
}

TEST(ChildProcess, PollLeavesTheZombieAndWaitReapsIt) {
    auto child = spawn_shell("exit 0");
    const pid_t pid = child.process->id();
    EXPECT_EQ(read_all(child.out), "");
    while (child.process->poll().state == ChildPoll::State::running) std::this_thread::sleep_for(1ms);
    // Seen ended, but not reaped: its id, which is its group's, stays taken.
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(child.process->poll().exit_status, 0);
    child.process->wait();
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    EXPECT_EQ(child.process->poll().exit_status, 0);
}

// The first line of a stream, without its line feed.
std::string first_line(OutputPipe& pipe) {
    std::string text;
    char c;
    while (text.empty() || text.back() != '\n') {
        const auto n = pipe.read(std::span<char>(&c, 1));
        if (!n || *n == 0) break;
        text.push_back(c);
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool wait_not_alive(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return !alive(pid);
}

TEST(ChildProcess, WhatTheChildStartsEndsWithIt) {
    // Each child starts a process that holds its output pipes and would
    // outlive it; the child then goes on, ends by itself or is killed.
    const std::pair<std::string, bool> cases[] = {
        {"sleep 600 & echo $!; exec sleep 600", true},  // killed
        {"sleep 600 & echo $!; exit 3", false},         // ends by itself
    };
    for (const auto& [script, kill] : cases) {
        auto child = spawn_shell(script);
        const pid_t fork = std::stoi(first_line(child.out));
        EXPECT_EQ(::getpgid(fork), child.process->id()) << script;
        EXPECT_NE(::getpgid(child.process->id()), ::getpgrp()) << "a group of its own";
        if (kill) {
            EXPECT_TRUE(child.process->kill().ok());
        }
        // The stream ends with the child, although the fork held it.
        EXPECT_EQ(read_all(child.out), "") << script;
        EXPECT_EQ(read_all(child.err), "") << script;
        child.process->wait();
        EXPECT_TRUE(wait_not_alive(fork)) << script;
        EXPECT_EQ(child.process->poll().exit_status, kill ? 128 + SIGKILL : 3) << script;
    }
}

TEST(OutputPipe, AProcessThatLeftTheGroupHoldsTheStreamOnlyBriefly) {
    // setsid leaves the group (the line comes after it has); only the end
    // of the grace then ends the stream.
    auto child = spawn_shell("setsid sh -c 'echo $$; exec sleep 600' & exec sleep 600");
    const pid_t escaped = std::stoi(first_line(child.out));
    EXPECT_TRUE(child.process->kill().ok());
    EXPECT_EQ(read_all(child.out), "");
    EXPECT_EQ(read_all(child.err), "");
    child.process->wait();
    EXPECT_TRUE(alive(escaped)) << "it left the group on purpose";
    ::kill(escaped, SIGKILL);
}

// A reader slower than the grace still gets all that the child wrote
// before it ended, although a process that left the group holds the pipe.
TEST(OutputPipe, ASlowReaderGetsAllOfTheChildsOutput) {
    // The output comes once the test has seen the escaped process, so that
    // it has left the group before the child ends.
    const auto go = std::filesystem::temp_directory_path() / ("slow-reader-" + std::to_string(::getpid()));
    std::filesystem::remove(go);
    auto child = spawn_shell("setsid sh -c 'echo $$ >&2; exec sleep 600' & while [ ! -e '" + go.string() +
                             "' ]; do sleep 0.01; done; seq 1 10000");
    const pid_t escaped = std::stoi(first_line(child.err));
    std::ofstream{go};
    std::string text;
    std::array<char, 512> buffer;
    for (;;) {
        const auto n = child.out.read(buffer);
        if (!n || *n == 0) break;
        text.append(buffer.data(), *n);
        std::this_thread::sleep_for(20ms);  // about 2 s for all of it
    }
    std::string expected;
    for (int i = 1; i <= 10000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected);
    child.process->wait();
    ::kill(escaped, SIGKILL);
    std::filesystem::remove(go);
}

TEST(SpawnWithOutputPipes, PipesOfOneChildNeverLeakIntoAnother) {
    // Children started at the same moment from several threads: were a pipe
    // end inherited by a sibling, the killed child's stream would stay open.
    constexpr int kChildren = 8;
    std::vector<std::future<SpawnedChild>> starts;
    for (int i = 0; i < kChildren; ++i) {
        starts.push_back(std::async(std::launch::async, [] { return spawn_shell("exec sleep 60"); }));
    }
    std::vector<SpawnedChild> children;
    for (auto& start : starts) children.push_back(start.get());

    ASSERT_TRUE(children[0].process->kill().ok());
    auto end_of_stream = std::async(std::launch::async, [&] { return read_all(children[0].out); });
    const bool ended = end_of_stream.wait_for(30s) == std::future_status::ready;
    for (auto& child : children) (void)child.process->kill();
    EXPECT_TRUE(ended) << "the stream of a killed child stayed open";
    end_of_stream.wait();
    for (auto& child : children) child.process->wait();
}

TEST(SpawnWithOutputPipes, TheChildInheritsNoOtherDescriptor) {
    // As the toolkit and the launcher leave them: open without close-on-exec.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    auto child = spawn_shell("for fd in 0 1 2 " + std::to_string(leaked) +
                             "; do if [ -e /proc/self/fd/$fd ]; then printf 'open%s ' $fd; fi; done");
    EXPECT_EQ(read_all(child.out), "open0 open1 open2 ");
    child.process->wait();
    ::close(leaked);

    const auto bad = spawn_with_output_pipes("/bin/echo", {std::string("a\0b", 3)});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "Invalid argument");
}

// A supervisor catches, ignores and blocks signals of its own; its child
// starts with none of that.
TEST(SpawnWithOutputPipes, TheChildStartsWithDefaultSignals) {
    struct sigaction caught {};
    caught.sa_handler = [](int) {};
    struct sigaction previous_usr1 {};
    struct sigaction previous_pipe {};
    ASSERT_EQ(::sigaction(SIGUSR1, &caught, &previous_usr1), 0);
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignored, &previous_pipe), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigset_t previous_mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);

    auto child = spawn_with_output_pipes("/bin/cat", {"/proc/self/status"});
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGUSR1, &previous_usr1, nullptr);
    ::sigaction(SIGPIPE, &previous_pipe, nullptr);
    ASSERT_TRUE(child.ok()) << child.error().message;
    const std::string status = read_all(child->out);
    for (const char* field : {"\nSigBlk:\t0000000000000000\n", "\nSigIgn:\t0000000000000000\n", "\nSigCgt:\t0000000000000000\n"}) {
        EXPECT_NE(status.find(field), std::string::npos) << field << " in\n" << status;
    }
    child->process->wait();
}

TEST(SpawnWithOutputPipes, TheChildDiesWithItsSupervisor) {
    // A supervisor that starts a child from a short-lived thread, reports the
    // child's pid and is then killed outright.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t supervisor = ::fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
        // The child and a process it started, which the parent-death signal
        // does not reach.
        pid_t pids[2] = {-1, -1};
        std::thread([&] {
            auto spawned = spawn_with_output_pipes("/bin/sh", {"-c", "sleep 60 & echo $!; exec sleep 60"});
            if (!spawned) return;
            pids[0] = spawned->process->id();
            pids[1] = std::atoi(first_line(spawned->out).c_str());
        }).join();
        (void)!::write(report[1], pids, sizeof pids);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t pids[2] = {-1, -1};
    ASSERT_EQ(::read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
    ::close(report[0]);
    ASSERT_GT(pids[0], 0);
    ASSERT_GT(pids[1], 0);
    // Both outlived the thread that asked for the child, and its handle.
    EXPECT_TRUE(alive(pids[0]));
    EXPECT_TRUE(alive(pids[1]));
    ::kill(supervisor, SIGKILL);
    ::waitpid(supervisor, nullptr, 0);
    EXPECT_TRUE(wait_not_alive(pids[0])) << "the child outlived its supervisor";
    EXPECT_TRUE(wait_not_alive(pids[1])) << "what the child started outlived the supervisor";
}

}  // namespace
}  // namespace tessel::platform
