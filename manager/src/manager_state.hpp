#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "platform/child_process.hpp"

namespace tessel::manager {

// A started quarlet child: its process handle, which can be polled,
// terminated and released (dropped). Its output pipes belong to the reader
// threads, not to it.
using ServerChild = platform::ChildProcess;

// Counts threads that are never joined, so that the owner of what they use
// can wait for them before it goes away (tests, an orderly exit).
class ThreadCount {
public:
    void started() {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    void finished() {
        // Notified under the lock: a waiter may destroy this object as soon
        // as it sees zero.
        std::lock_guard lock(mutex_);
        if (--running_ == 0) all_done_.notify_all();
    }
    // True when none runs any more; false when the time ran out.
    bool wait_until_none(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return all_done_.wait_for(lock, timeout, [this] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_done_;
    int running_ = 0;
};

// A start of the launch's auto-start that failed, kept until the page asks.
struct StartFailure {
    std::string id;
    std::string name;     // the record's name
    std::string message;  // the start's error text
};

// The failures of the launch's auto-start, from the start-up thread to the
// page, which may load before or after that work has ended.
class StartupReport {
public:
    void add(StartFailure failure);
    // The auto-start has ended (also when it started nothing).
    void finish();
    // Waits until the auto-start has ended, or at most `bound`, then hands
    // out the failures added so far and forgets them: a page that asks
    // again gets each only once.
    std::vector<StartFailure> take(std::chrono::milliseconds bound);

private:
    std::mutex mutex_;
    std::condition_variable finished_signal_;
    bool finished_ = false;
    std::vector<StartFailure> failures_;
};

// The application's one shared state, created by the desktop shell with
// new_process_map before any command runs and reached by every command
// through the host.
//
// Lifetimes and the exit order. Output reader threads hold plain references
// to the host and to this state and are never joined, so the shell ends in
// this order and in no other:
//  1. The event loop ends. From then on the host's emit and
//     refresh_tray_menu return at once, without waiting for the main thread
//     (a reader at the end of its stream calls both).
//  2. shutdown_server_processes kills every child, which closes the readers'
//     pipes, and waits (bounded) until every reader has ended.
//  3. Only when that wait succeeded are the host and this state destroyed;
//     otherwise the process ends without destroying them.
class ManagerState {
public:
    // The process map: server id (byte for byte) to its started child. An
    // entry stays after its child ends by itself, until the next start or
    // stop of that id, but a server runs only while its child has not
    // exited. Its lock is taken only inside these operations, which call
    // nothing of their caller's and hand values out: no one can hold it
    // while sending an event or refreshing the tray menu (which reads it).

    // Starts `program` for the id unless its child still runs, and
    // registers it. The lock is held from the running check through the
    // spawn to the insert, so that two starts of one id never both start a
    // child: the second waits and then finds the first one's. An entry
    // whose child has ended (or cannot be polled) is killed with what it
    // started and replaced. The child's output pipes come back to the
    // caller, who must read them. Errors: already_running_error(),
    // "Failed to spawn: {}".
    Result<platform::SpawnedChild> start_child(std::string_view id, const std::filesystem::path& program,
                                               const std::vector<std::string>& args);
    // Removes the id's entry and hands its child out; null when there is none.
    std::shared_ptr<ServerChild> take(std::string_view id);
    // Removes the id's entry only while it is still `child`.
    void forget(std::string_view id, const std::shared_ptr<ServerChild>& child);
    // The id's registered child, whether or not it still runs; or null.
    std::shared_ptr<ServerChild> child(std::string_view id);
    // Every registered child, running or not.
    std::vector<std::shared_ptr<ServerChild>> children();
    // Every id with an entry, running or not.
    std::vector<std::string> registered_ids();

    // Whether the server runs: its id has an entry and that child has not
    // exited (a poll; nothing waits). A poll that fails counts as running.
    bool is_running(std::string_view id);
    // The ids that run in that sense, for a list: one hold of the lock.
    std::unordered_set<std::string> running_ids();

    // Kills every registered child and its process group, ignoring failures,
    // without waiting and without removing the entries.
    void kill_all();

    // Serialises every read-modify-write of servers.json, so that two saves
    // or deletes running at once cannot lose an update. Taken only around the
    // file's reading, changing and writing (see update_server_list).
    std::mutex server_list_mutex;

    // The output reader threads of the children that are still running.
    ThreadCount readers;

    // How long a start waits at most for its child to settle: a child still
    // running then has started, though it has not printed its serving line.
    // Set before the first start (tests lengthen it for a loaded machine).
    std::chrono::milliseconds settle_bound{1000};

    // What the launch's auto-start could not start.
    StartupReport startup_report;

private:
    std::mutex processes_mutex_;
    std::unordered_map<std::string, std::shared_ptr<ServerChild>> processes_;
};

// The start's answer for an id whose child still runs.
std::string already_running_error();

}  // namespace tessel::manager
