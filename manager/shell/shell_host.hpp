#pragma once

// The core's Host, carried out by the shell: events go through the event
// queue, window requests to the main thread, tray menus to the tray icon,
// the opener to the desktop's default handlers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "event_queue.hpp"
#include "host.hpp"
#include "main_thread.hpp"
#include "services/tray_icon.hpp"
#include "windows.hpp"

namespace tessel::shell {

class ShellHost final : public manager::Host {
public:
    ShellHost(EventQueue& events, WindowSet& windows, manager::ManagerState& state);

    Status emit(std::string_view event, const nlohmann::json& payload) override;
    Status emit_output_lines(std::string_view id, std::string_view stream, std::vector<std::string> lines) override;
    void refresh_tray_menu() override;
    std::shared_ptr<manager::Window> window(std::string_view label) override;
    Status open_url(std::string_view url) override;
    Status open_path(std::string_view path) override;
    Result<std::filesystem::path> app_data_dir() override { return app_data_dir_; }
    Result<std::filesystem::path> resource_dir() override { return resource_dir_; }
    manager::ManagerState& state() override { return state_; }

    // The tray icon "tray" whose menu a refresh replaces; set by the setup
    // step on the main thread. Before that a refresh builds a menu and drops
    // it.
    void set_tray_icon(std::shared_ptr<TrayIcon> icon);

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
    std::atomic<std::uint64_t> refreshes_started_{0};
    std::mutex tray_mutex_;  // never held while waiting: set_menu only queues
    std::shared_ptr<TrayIcon> tray_icon_;
    std::uint64_t newest_reading_shown_ = 0;
    std::atomic<bool> closed_{false};
};

}  // namespace tessel::shell
