#include "shell_host.hpp"

#include "app_folders.hpp"
#include "services/opener.hpp"

namespace tessel::shell {
namespace {

// A window of the shell as the core sees it: each request is carried out on
// the main thread, looked up there by label.
class HostWindow final : public manager::Window {
public:
    HostWindow(WindowSet& windows, std::string label) : windows_(windows), label_(std::move(label)) {}

    Status show() override { return windows_.request(label_, WindowRequest::show); }
    Status hide() override { return windows_.request(label_, WindowRequest::hide); }
    Status set_focus() override { return windows_.request(label_, WindowRequest::focus); }
    Status close() override { return windows_.request(label_, WindowRequest::close); }

private:
    WindowSet& windows_;
    std::string label_;
};

}  // namespace

ShellHost::ShellHost(EventQueue& events, WindowSet& windows, manager::ManagerState& state)
    : events_(events),
      windows_(windows),
      state_(state),
      app_data_dir_(manager::default_app_data_dir()),
      resource_dir_(manager::default_resource_dir()) {}

Status ShellHost::emit(std::string_view event, const nlohmann::json& payload) {
    if (!closed_.load()) events_.push(event, payload);
    return success();
}

void ShellHost::refresh_tray_menu() {
    if (closed_.load()) return;
    std::function<void()> refresher;
    {
        std::lock_guard lock(refresher_mutex_);
        refresher = tray_menu_refresher_;
    }
    if (refresher) refresher();
}

void ShellHost::set_tray_menu_refresher(std::function<void()> refresher) {
    std::lock_guard lock(refresher_mutex_);
    tray_menu_refresher_ = std::move(refresher);
}

std::shared_ptr<manager::Window> ShellHost::window(std::string_view label) {
    if (!windows_.exists(label)) return nullptr;
    return std::make_shared<HostWindow>(windows_, std::string(label));
}

Status ShellHost::open_url(std::string_view url) { return services::open_url(url); }

Status ShellHost::open_path(std::string_view path) { return services::open_path(std::filesystem::path(path)); }

void ShellHost::close() {
    closed_.store(true);
    events_.close();
}

}  // namespace tessel::shell
