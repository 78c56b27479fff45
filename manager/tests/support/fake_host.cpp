/*
 * Stands in for the host and its windows in tests: calls append their text to one log, and failure
 * texts set beforehand decide whether a call returns an error. One mutex guards the log, the
 * events, the window labels, the failure texts and the hooks, so several threads may call in.
 * Windows keep only a label and report back to the host. The folder lookups take no lock, since
 * their values are set only in the constructor.
 */
#include "fake_host.hpp"

#include "common/json_writer.hpp"
#include "server_process.hpp"

namespace tessel::manager::testing {
namespace {

class FakeWindow : public Window {
public:
    FakeWindow(FakeHost& host, std::string label) : host_(host), label_(std::move(label)) {}

    Status show() override { return request("show"); }
    Status hide() override { return request("hide"); }
    Status set_focus() override { return request("set_focus"); }
    Status close() override { return request("close"); }

private:
    Status request(const char* what) {
        // record() and window_failure() each take the host's mutex in turn, so a request must not
        // be made with it held. A request set to fail is still logged, e.g. as "main: show".
        host_.record(label_ + ": " + what);
        if (auto failure = host_.window_failure()) return Error(*failure);
        return success();
    }

    // A plain reference, so the host must outlive every window it hands out.
    FakeHost& host_;
    std::string label_;
};

}  // namespace

FakeHost::FakeHost(std::optional<std::filesystem::path> data_dir, std::optional<std::filesystem::path> resource_dir)
    : data_dir_(std::move(data_dir)), resource_dir_(std::move(resource_dir)), state_(new_process_map()) {}

void FakeHost::log_call(std::string call) {
    // The hook runs before the text is moved into the log, so it gets the whole text, but the call
    // is not yet in calls_.
    if (call_hook_) call_hook_(call);
    calls_.push_back(std::move(call));
}

void FakeHost::record(std::string call) {
    std::lock_guard lock(mutex_);
    log_call(std::move(call));
}

void FakeHost::on_call(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    call_hook_ = std::move(hook);
}

void FakeHost::wait_for_main_thread(bool blocking) {
    std::lock_guard lock(mutex_);
    main_thread_blocks_ = blocking;
}

void FakeHost::end_event_loop() {
    std::lock_guard lock(mutex_);
    loop_ended_ = true;
    loop_ended_signal_.notify_all();
}

bool FakeHost::await_main_thread() {
    std::unique_lock lock(mutex_);
    // Waiting releases the mutex, which lets end_event_loop() set the flag and wake this thread.
    // Only that flag ends the wait: turning blocking off later does not release a thread that
    // already waits here.
    if (main_thread_blocks_) loop_ended_signal_.wait(lock, [this] { return loop_ended_; });
    return loop_ended_;
}

Status FakeHost::emit(std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    // Once the loop has ended, even a set emit failure is no longer reported.
    if (loop_ended_) return success();
    log_call("emit " + std::string(event) + " " + json::write_compact(payload));
    // The event is kept before the failure check, so events() also holds the ones whose emit
    // returned an error.
    events_.emplace_back(std::string(event), payload);
    if (emit_failure_) return Error(*emit_failure_);
    return success();
}

void FakeHost::refresh_tray_menu() {
    if (await_main_thread()) return;
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        log_call("refresh_tray_menu");
        // The hook is copied here and run after the lock is dropped, so it may call the fake
        // itself; std::mutex cannot be locked twice by one thread.
        hook = refresh_hook_;
    }
    if (hook) hook();
}

std::shared_ptr<Window> FakeHost::window(std::string_view label) {
    std::lock_guard lock(mutex_);
    log_call("window " + std::string(label));
    // A lookup that finds nothing has already been logged above.
    if (windows_.find(label) == windows_.end()) return nullptr;
    return std::make_shared<FakeWindow>(*this, std::string(label));
}

Status FakeHost::open_url(std::string_view url) {
    std::lock_guard lock(mutex_);
    log_call("open_url " + std::string(url));
    if (open_failure_) return Error(*open_failure_);
    return success();
}

Status FakeHost::open_path(std::string_view path) {
    std::lock_guard lock(mutex_);
    log_call("open_path " + std::string(path));
    if (open_failure_) return Error(*open_failure_);
    return success();
}

Result<std::filesystem::path> FakeHost::app_data_dir() {
    if (!data_dir_) return Error("no data folder in this test");
    return *data_dir_;
}

Result<std::filesystem::path> FakeHost::resource_dir() {
    if (!resource_dir_) return Error("no resource folder in this test");
    return *resource_dir_;
}

void FakeHost::add_window(std::string label) {
    std::lock_guard lock(mutex_);
    windows_.insert(std::move(label));
}

void FakeHost::fail_emit(std::string error_text) {
    std::lock_guard lock(mutex_);
    emit_failure_ = std::move(error_text);
}

void FakeHost::fail_open(std::string error_text) {
    std::lock_guard lock(mutex_);
    open_failure_ = std::move(error_text);
}

void FakeHost::fail_window_requests(std::string error_text) {
    std::lock_guard lock(mutex_);
    window_failure_ = std::move(error_text);
}

std::optional<std::string> FakeHost::window_failure() const {
    std::lock_guard lock(mutex_);
    return window_failure_;
}

void FakeHost::on_refresh_tray_menu(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    refresh_hook_ = std::move(hook);
}

std::vector<std::string> FakeHost::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::pair<std::string, nlohmann::json>> FakeHost::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

}  // namespace tessel::manager::testing
