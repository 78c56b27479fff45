#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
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

TEST(ChildProcess, WaitReapsSoNoZombieStays) {
    auto child = spawn_shell("exit 0");
    const pid_t pid = child.process->id();
    child.process->wait();
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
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

TEST(SpawnWithOutputPipes, TheChildDiesWithItsSupervisor) {
    // A supervisor that starts a child from a short-lived thread, reports the
    // child's pid and is then killed outright.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t supervisor = ::fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
        pid_t pid = -1;
        std::thread([&] {
            auto spawned = spawn_with_output_pipes("/bin/sleep", {"60"});
            if (spawned) pid = spawned->process->id();
        }).join();
        (void)!::write(report[1], &pid, sizeof pid);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(report[0]);
    ASSERT_GT(child, 0);
    // The child outlived the thread that asked for it.
    EXPECT_TRUE(alive(child));
    ::kill(supervisor, SIGKILL);
    ::waitpid(supervisor, nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (alive(child) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(alive(child)) << "the child outlived its supervisor";
}

}  // namespace
}  // namespace tessel::platform
