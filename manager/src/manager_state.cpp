/*
 * Keeps the map from server id to started child behind one mutex, and collects start failures
 * behind another until they are asked for. An id enters the map through start_child and leaves
 * through take, forget or a later start_child that finds its child ended. Lookups hand out shared
 * pointers or copied ids, so callers work on them after the lock is released.
 */
#include "manager_state.hpp"

#include <utility>

namespace tessel::manager {
namespace {

bool child_running(ServerChild* child) {
    // A poll that fails leaves the child counted as running.
    return child != nullptr && child->poll().state != platform::ChildPoll::State::exited;
}

}  // namespace

void StartupReport::add(StartFailure failure) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(failure));
}

void StartupReport::finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    finished_signal_.notify_all();
}

std::vector<StartFailure> StartupReport::take(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex, so add and finish can get in meanwhile. If the bound passes
    // first, failures added later stay for the next call.
    finished_signal_.wait_for(lock, bound, [this] { return finished_; });
    return std::exchange(failures_, {});
}

std::string already_running_error() { return "Server already running"; }

Result<platform::SpawnedChild> ManagerState::start_child(std::string_view id, const std::filesystem::path& program,
                                                         const std::vector<std::string>& args) {
    std::lock_guard lock(processes_mutex_);
    if (const auto it = processes_.find(std::string(id)); it != processes_.end()) {
        // Stricter than child_running: a child whose poll fails is listed as running, yet a start
        // kills and replaces it.
        if (it->second->poll().state == platform::ChildPoll::State::running) return Error(already_running_error());
        // Ended by itself: released. What it started goes with it (its
        // reader has usually ended that already), so that nothing of it
        // keeps the server's port.
        (void)it->second->kill();
        processes_.erase(it);
    }
    auto spawned = platform::spawn_with_output_pipes(program, args);
    // By now an ended child's entry is gone, so a failed spawn leaves the id without one.
    if (!spawned) return Error("Failed to spawn: " + spawned.error().message);
    // The id is absent here, so the insert always takes effect; map and caller then share the
    // child.
    processes_.emplace(std::string(id), spawned->process);
    return spawned;
}

std::shared_ptr<ServerChild> ManagerState::take(std::string_view id) {
    std::lock_guard lock(processes_mutex_);
    const auto it = processes_.find(std::string(id));
    if (it == processes_.end()) return nullptr;
    std::shared_ptr<ServerChild> child = std::move(it->second);
    processes_.erase(it);
    return child;
}

void ManagerState::forget(std::string_view id, const std::shared_ptr<ServerChild>& child) {
    std::lock_guard lock(processes_mutex_);
    // Compares the child as well as the id: if A ended and a restart registered B, a late forget
    // for A leaves B in place.
    if (const auto it = processes_.find(std::string(id)); it != processes_.end() && it->second == child) {
        processes_.erase(it);
    }
}

std::shared_ptr<ServerChild> ManagerState::child(std::string_view id) {
    std::lock_guard lock(processes_mutex_);
    const auto it = processes_.find(std::string(id));
    return it == processes_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ServerChild>> ManagerState::children() {
    std::lock_guard lock(processes_mutex_);
    std::vector<std::shared_ptr<ServerChild>> all;
    all.reserve(processes_.size());
    for (const auto& [id, child] : processes_) all.push_back(child);
    return all;
}

std::vector<std::string> ManagerState::registered_ids() {
    std::lock_guard lock(processes_mutex_);
    std::vector<std::string> ids;
    ids.reserve(processes_.size());
    for (const auto& [id, child] : processes_) ids.push_back(id);
    return ids;
}

bool ManagerState::is_running(std::string_view id) {
    std::lock_guard lock(processes_mutex_);
    const auto it = processes_.find(std::string(id));
    return it != processes_.end() && child_running(it->second.get());
}

std::unordered_set<std::string> ManagerState::running_ids() {
    std::unordered_set<std::string> ids;
    std::lock_guard lock(processes_mutex_);
    for (const auto& [id, child] : processes_) {
        if (child_running(child.get())) ids.insert(id);
    }
    return ids;
}

void ManagerState::kill_all() {
    // A start already under way holds this lock until its child is registered, so that child is
    // killed too.
    std::lock_guard lock(processes_mutex_);
    for (const auto& [id, child] : processes_) (void)child->kill();
}

}  // namespace tessel::manager
