// A plugin that misbehaves in the ways a server must survive. Written in C++
// to show that the interface header serves C++ plugins as well.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <cstring>
#include <string_view>
#include <thread>

#include "tessel/quarlet_plugin.h"

// Starting a program, the ways a plugin may. The request is a JSON string,
// the program's path (without escapes); the program gets no arguments and
// /dev/null for its standard streams, and the answer is its process id once
// it runs.

namespace {

void answer_pid(const quarlet_plugin_reply* reply, pid_t pid) {
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%d", static_cast<int>(pid));
    reply->value(reply, text, static_cast<size_t>(length));
}

// The path between the quotes; empty when it does not fit.
struct Program {
    Program(const char* request, size_t length) {
        if (length >= 2 && length - 2 < sizeof path) std::memcpy(path, request + 1, length - 2);
    }
    char path[4096] = {};
};

void spawn(const char* request, size_t length, const quarlet_plugin_reply* reply, short flags) {
    Program program(request, length);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, flags);
    char* argv[] = {program.path, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.path, &actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        reply->error(reply, "spawn failed", 12);
        return;
    }
    answer_pid(reply, pid);
}

}  // namespace

extern "C" {

QUARLET_PLUGIN_EXPORT void not_json(const char*, size_t, const quarlet_plugin_reply* reply) {
    reply->value(reply, "{oops", 5);
}

QUARLET_PLUGIN_EXPORT void silent(const char*, size_t, const quarlet_plugin_reply*) {}

QUARLET_PLUGIN_EXPORT void changed_mind(const char*, size_t, const quarlet_plugin_reply* reply) {
    reply->value(reply, "1", 1);
    reply->error(reply, "second thoughts", 15);
}

QUARLET_PLUGIN_EXPORT void bad_bytes(const char*, size_t, const quarlet_plugin_reply* reply) {
    reply->error(reply, "a\xff" "b", 3);
}

QUARLET_PLUGIN_EXPORT void throws(const char*, size_t, const quarlet_plugin_reply*) {
    throw std::runtime_error("boom");
}

// Takes its time: {"ms": N} sleeps N milliseconds before it answers.
QUARLET_PLUGIN_EXPORT void slow(const char* request, size_t length, const quarlet_plugin_reply* reply) {
    const std::string_view text(request, length);
    long ms = 0;
    if (const auto at = text.find("\"ms\":"); at != std::string_view::npos) {
        for (std::size_t i = at + 5; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ms = ms * 10 + (text[i] - '0');
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    reply->value(reply, "\"slept\"", 7);
}

// Leaves a process behind: a fork that holds what the server holds (its
// listening socket, its output) and waits for ever; answers the fork's id.
QUARLET_PLUGIN_EXPORT void fork_and_stay(const char*, size_t, const quarlet_plugin_reply* reply) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) ::pause();
    }
    if (pid < 0) {
        reply->error(reply, "fork failed", 11);
        return;
    }
    // snprintf, not std::to_string: that one's digit table is a unique
    // symbol, which would keep the library loaded after the call.
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%d", static_cast<int>(pid));
    reply->value(reply, text, static_cast<size_t>(length));
}

// fork, setsid and exec, as a helper that leaves a daemon behind does; the
// answer waits for the exec (the report pipe closes there).
QUARLET_PLUGIN_EXPORT void start_in_session(const char* request, size_t length, const quarlet_plugin_reply* reply) {
    Program program(request, length);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        reply->error(reply, "pipe failed", 11);
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int null_device = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null_device, fd);
        if (null_device > 2) ::close(null_device);
        char* argv[] = {program.path, nullptr};
        char* envp[] = {nullptr};
        ::execve(program.path, argv, envp);
        const char failed = 1;
        [[maybe_unused]] const auto written = ::write(report[1], &failed, 1);
        ::_exit(127);
    }
    ::close(report[1]);
    char failed = 0;
    const bool execed = pid > 0 && ::read(report[0], &failed, 1) == 0;
    ::close(report[0]);
    if (!execed) {
        reply->error(reply, "start failed", 12);
        return;
    }
    answer_pid(reply, pid);
}

// posix_spawn in a session of its own.
QUARLET_PLUGIN_EXPORT void spawn_in_session(const char* request, size_t length, const quarlet_plugin_reply* reply) {
    spawn(request, length, reply, POSIX_SPAWN_SETSID);
}

// posix_spawn with nothing set: the program stays in the server's process
// group (and on its terminal).
QUARLET_PLUGIN_EXPORT void spawn_plain(const char* request, size_t length, const quarlet_plugin_reply* reply) {
    spawn(request, length, reply, 0);
}

// Exported data is no method.
QUARLET_PLUGIN_EXPORT int counter = 0;

}  // extern "C"
