#pragma once

// One copy of the program per user. The first copy holds an advisory lock on
// a file in the user's runtime folder and listens on a Unix socket beside
// it; a later copy finds the lock taken, asks the first over that socket to
// come forward and, once the first has answered, exits with code 0. The
// request carries nothing of the later copy (its command line is not used),
// so it is a few bytes whatever the command line. Needs no session bus.
//
// The runtime folder depends on the environment (XDG_RUNTIME_DIR, or the
// cache folder without it), so the first copy also locks a file in the
// application's data folder and writes its socket's path there: copies
// that would supervise the same data find each other whatever their
// environment.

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
    // The application's data folder (made when missing), or none. One in
    // which the lock file cannot be made is left out.
    std::optional<std::filesystem::path> data_folder;
    // How long a later copy waits for the first copy to take its message
    // (the first copy may still be starting up).
    std::chrono::milliseconds handover_timeout{10000};
};

// $XDG_RUNTIME_DIR/<app_id> when XDG_RUNTIME_DIR holds an absolute path.
// Else a folder in the user's own cache folder ($XDG_CACHE_HOME, or
// ~/.cache), where GLib too keeps what belongs in the runtime folder:
// <cache>/<app_id>-<host name>, per machine, since a home folder may be
// shared by several. (A fixed name in /tmp could be taken first by another
// user, and so could an abstract socket's name.)
std::filesystem::path single_instance_folder(std::string_view app_id);

class SingleInstance {
public:
    using Callback = std::function<void()>;

    // Called at start, before any window or tray icon exists. Creates the
    // folder (and missing folders above it) with mode 0700 when it is
    // missing; a folder of this user that others may reach is closed to
    // them (mode 0700); one that is not this user's, or a link, is refused.
    // Either this process becomes the first copy (is_first()), or the first
    // copy has taken its request and it should exit with code 0. A lock or
    // socket left by a copy that crashed does not count. The error names
    // what failed (an unsafe folder, or a first copy that did not answer).
    static Result<std::unique_ptr<SingleInstance>> claim(std::string_view app_id, SingleInstanceOptions options = {});

    bool is_first() const { return listen_fd_ >= 0; }

    // First copy, on the main thread: from now on the thread-default main
    // context serves later copies and calls `on_second_instance` there for
    // each. Copies that started meanwhile waited in the socket's queue. At
    // most max_peers are read at once (the others wait in that queue), each
    // for at most 5 s and max_message bytes.
    void listen(Callback on_second_instance);

    static constexpr std::size_t max_peers = 8;
    static constexpr std::size_t max_message = 4096;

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
    int data_lock_fd_ = -1;
    int listen_fd_ = -1;
    std::filesystem::path socket_path_;
    std::unique_ptr<Listener> listener_;
};

// The request message: a list of texts (arguments) and one text (a folder),
// each text preceded by its length (32-bit, network byte order), the list
// preceded by its count, the whole preceded by its length. A later copy
// sends both empty; an earlier version sent its command line and working
// folder, which are read (within max_message) and not used. Exposed for
// tests.
std::string encode_handover(const std::vector<std::string>& args, const std::string& cwd);
struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};
// Complete: the decoded message; nullopt while more bytes are needed; an
// error for a malformed message or one longer than max_message.
Result<std::optional<Handover>> decode_handover(std::string_view bytes);

}  // namespace tessel::shell
