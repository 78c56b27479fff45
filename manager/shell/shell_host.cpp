#include "shell_host.hpp"

#include "app_folders.hpp"
#include "services/opener.hpp"
#include "tray/tray_menu.hpp"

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
    if (closed_.load()) return success();
    // An output line goes the way of the readers' lines: it may be thinned
    // out while the page is behind; status changes never are.
    if (event == "server-output" && payload.is_object()) {
        const auto id = payload.find("id");
        const auto line = payload.find("line");
        const auto stream = payload.find("stream");
        if (id != payload.end() && id->is_string() && line != payload.end() && line->is_string() &&
            stream != payload.end() && stream->is_string()) {
            events_.push_lines(id->get_ref<const std::string&>(), stream->get_ref<const std::string&>(),
                               {line->get<std::string>()});
            return success();
        }
    }
    events_.push(event, payload);
    return success();
}

Status ShellHost::emit_output_lines(std::string_view id, std::string_view stream, std::vector<std::string> lines) {
    if (closed_.load()) return success();
    events_.push_lines(id, stream, std::move(lines));
    return success();
}

void ShellHost::refresh_tray_menu() {
    // Once the loop has ended there is no icon to show a menu any more; the
    // output readers of the children killed at exit still call this.
    if (closed_.load()) return;
    // Refreshes run on many threads at once. Each is numbered before it
    // reads anything, and a menu read earlier than the one handed over
    // already is dropped: a slow refresh never puts back dots that a later
    // one has corrected.
    const std::uint64_t reading = ++refreshes_started_;
    // Built on the calling thread, which holds no process-map lock (the
    // builder takes it for a moment); handing the model to the icon never
    // waits for the main thread.
    TrayMenu menu = build_tray_menu(*this);
    std::lock_guard lock(tray_mutex_);
    if (!tray_icon_ || reading < newest_reading_shown_) return;
    newest_reading_shown_ = reading;
    tray_icon_->set_menu(std::move(menu));
}

void ShellHost::set_tray_icon(std::shared_ptr<TrayIcon> icon) {
    std::lock_guard lock(tray_mutex_);
    tray_icon_ = std::move(icon);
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
