#pragma once

// A Host for tests: folders of the test's choosing, windows that exist on
// request, failures on request, and a log of every call in order.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host.hpp"

namespace tessel::manager::testing {

class FakeHost : public Host {
public:
    // Data folder and resource folder; either may be left unresolvable.
    FakeHost(std::optional<std::filesystem::path> data_dir, std::optional<std::filesystem::path> resource_dir);

    Status emit(std::string_view event, const nlohmann::json& payload) override;
    void refresh_tray_menu() override;
    std::shared_ptr<Window> window(std::string_view label) override;
    Status open_url(std::string_view url) override;
    Status open_path(std::string_view path) override;
    Result<std::filesystem::path> app_data_dir() override;
    Result<std::filesystem::path> resource_dir() override;
    ManagerState& state() override { return state_; }

    // Set-up.
    void add_window(std::string label);
    void fail_emit(std::string error_text);
    void fail_open(std::string error_text);
    void fail_window_requests(std::string error_text);
    // Runs inside refresh_tray_menu (after it is logged), e.g. to check that
    // no lock is held.
    void on_refresh_tray_menu(std::function<void()> hook);
    // The shell's main thread, as the exit order sees it: while `blocking`,
    // refresh_tray_menu waits until the event loop has ended, as a menu
    // rebuild waits for a busy main thread (emit never waits); after
    // end_event_loop() both return at once without logging, as the shell's
    // do after its loop.
    void wait_for_main_thread(bool blocking);
    void end_event_loop();
    // Runs for every logged call, in the order of the log, with the call's
    // text (under the fake's own lock: the hook must not call the fake).
    void on_call(std::function<void(const std::string&)> hook);

    // Every call so far, in order: "emit server-status {\"id\":\"a\",...}",
    // "refresh_tray_menu", "window main", "main: show", "open_url http://...",
    // "open_path /srv/site". Folder lookups are not logged.
    std::vector<std::string> calls() const;
    // The events sent so far.
    std::vector<std::pair<std::string, nlohmann::json>> events() const;

    void record(std::string call);
    std::optional<std::string> window_failure() const;

private:
    void log_call(std::string call);  // with mutex_ held

    // True when the call must return at once without effect.
    bool await_main_thread();

    mutable std::mutex mutex_;
    std::condition_variable loop_ended_signal_;
    bool main_thread_blocks_ = false;
    bool loop_ended_ = false;
    std::optional<std::filesystem::path> data_dir_;
    std::optional<std::filesystem::path> resource_dir_;
    ManagerState state_;
    std::set<std::string, std::less<>> windows_;
    std::optional<std::string> emit_failure_;
    std::optional<std::string> open_failure_;
    std::optional<std::string> window_failure_;
    std::function<void()> refresh_hook_;
    std::function<void(const std::string&)> call_hook_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace tessel::manager::testing
