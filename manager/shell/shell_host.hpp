#pragma once

// The core's Host, carried out by the shell: events go through the event
// queue, window requests to the main thread, the opener to the desktop's
// default handlers.

#include <atomic>
#include <functional>
#include <mutex>

#include "event_queue.hpp"
#include "host.hpp"
#include "main_thread.hpp"
#include "windows.hpp"

namespace tessel::shell {

class ShellHost final : public manager::Host {
public:
    ShellHost(EventQueue& events, WindowSet& windows, manager::ManagerState& state);

    Status emit(std::string_view event, const nlohmann::json& payload) override;
    void refresh_tray_menu() override;
    std::shared_ptr<manager::Window> window(std::string_view label) override;
    Status open_url(std::string_view url) override;
    Status open_path(std::string_view path) override;
    Result<std::filesystem::path> app_data_dir() override { return app_data_dir_; }
    Result<std::filesystem::path> resource_dir() override { return resource_dir_; }
    manager::ManagerState& state() override { return state_; }

    // The tray fills this in: it rebuilds the tray menu. Until then a
    // refresh does nothing. Set on the main thread before the start-up
    // thread starts.
    void set_tray_menu_refresher(std::function<void()> refresher);

    // The event loop has ended: from now on emit and refresh_tray_menu
    // return at once.
    void close();

private:
    EventQueue& events_;
    WindowSet& windows_;
    manager::ManagerState& state_;
    // Resolved once: they are asked for under the process-map lock.
    Result<std::filesystem::path> app_data_dir_;
    Result<std::filesystem::path> resource_dir_;
    std::mutex refresher_mutex_;
    std::function<void()> tray_menu_refresher_;
    std::atomic<bool> closed_{false};
};

}  // namespace tessel::shell
