#pragma once

// One copy of the program per user. The first copy holds an advisory lock on
// a file in the user's runtime folder and listens on a Unix socket beside
// it; a later copy finds the lock taken, hands its arguments and working
// folder to the first over that socket and, once the first has answered,
// exits with code 0. Needs no session bus.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessel::shell {

struct SingleInstanceOptions {
    // The folder of the lock file and the socket; by default
    // single_instance_folder(app_id). Tests choose their own.
    std::optional<std::filesystem::path> folder;
    // How long a later copy waits for the first copy to take its message
    // (the first copy may still be starting up).
    std::chrono::milliseconds handover_timeout{10000};
};

// $XDG_RUNTIME_DIR/<app_id> when XDG_RUNTIME_DIR holds an absolute path,
// else /tmp/<app_id>-<uid>.
std::filesystem::path single_instance_folder(std::string_view app_id);

class SingleInstance {
public:
    using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // Called at start, before any window or tray icon exists. Creates the
    // folder with mode 0700 when it is missing and refuses one that is not
    // owned by this user or is open to others. Either this process becomes
    // the first copy (is_first()), or it has handed `args` and `cwd` over to
    // the first copy, which confirmed, and should exit with code 0. A lock
    // or socket left by a copy that crashed does not count. The error names
    // what failed (an unsafe folder, or a first copy that did not answer).
    static Result<std::unique_ptr<SingleInstance>> claim(std::string_view app_id, const std::vector<std::string>& args,
                                                         const std::string& cwd, SingleInstanceOptions options = {});

    bool is_first() const { return listen_fd_ >= 0; }

    // First copy, on the main thread: from now on the thread-default main
    // context serves later copies and calls `on_second_instance` there with
    // their arguments and working folder. Copies that started meanwhile
    // waited in the socket's queue.
    void listen(Callback on_second_instance);

    // Main thread: stops listening, removes the socket and releases the
    // lock. A socket or lock left behind by a crash is taken over by the
    // next first copy.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct Listener;

private:
    SingleInstance() = default;

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::filesystem::path socket_path_;
    std::unique_ptr<Listener> listener_;
};

// The handover message: the arguments and the working folder, each text
// preceded by its length (32-bit, network byte order), the arguments
// preceded by their count. Exposed for tests.
std::string encode_handover(const std::vector<std::string>& args, const std::string& cwd);
struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};
// Complete: the decoded message; nullopt while more bytes are needed; an
// error for a malformed or oversized message.
Result<std::optional<Handover>> decode_handover(std::string_view bytes);

}  // namespace tessel::shell
