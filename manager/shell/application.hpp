#pragma once

// The running application: the handle that every hook, task and thread of
// the shell reaches the windows, the managed state, the events and the
// services through. Made on the main thread once GTK is up; lives until the
// process ends (see run() for when it may be destroyed).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.hpp"
#include "dispatcher.hpp"
#include "event_queue.hpp"
#include "main_thread.hpp"
#include "manager_state.hpp"
#include "services/autostart.hpp"
#include "services/notifier.hpp"
#include "services/single_instance.hpp"
#include "services/tray_icon.hpp"
#include "shell_host.hpp"
#include "tray/tray_actions.hpp"
#include "windows.hpp"
#include "worker_pool.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace tessel::shell {

// Extra hooks of a test build; the shipped program passes none.
struct AppHooks {
    // Runs on the configuration thread, before the configuration is built.
    std::function<void()> in_context_thread;
    // Runs on the main thread once the setup step has finished.
    std::function<void(class Application&)> on_ready;
    // How long a start waits at most for its child to settle, when not the
    // state's own (a loaded test machine starts children slowly).
    std::optional<std::chrono::milliseconds> settle_bound;
};

// It is also what the tray's handlers and tasks reach the application
// through (TrayShell).
class Application final : public TrayShell {
public:
    // On the main thread, once GTK is up.
    Application(AppConfig config, AppHooks hooks);
    ~Application() override;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    const AppConfig& config() const { return config_; }
    MainThread& main_thread() { return main_thread_; }
    WorkerPool& workers() { return workers_; }
    manager::ManagerState& state() { return state_; }
    ShellHost& host() override { return host_; }
    WindowSet& windows() { return windows_; }
    Dispatcher& dispatcher() { return dispatcher_; }
    WebKitWebContext* web_context() { return web_context_; }
    const services::LogonStart& logon_start() const { return logon_start_; }

    // Runs the event loop until an exit request, then the exit handler.
    // True when every thread that uses this object has ended, so that it
    // may be destroyed; false when the process must end without destroying
    // it (see manager_state.hpp for the order).
    bool run();
    int exit_code() const { return exit_code_.load(); }

    // Asks the loop to end with the code; callable from any thread. False
    // when the loop has already ended (an exit is then under way already).
    bool request_exit(int code) override;

    // A tray task on the worker pool; dropped once the exit has begun.
    void run_task(std::function<void()> task) override;

    // A desktop notification; any thread, never waits.
    void notify(std::string_view title, std::string_view body) override;

    // The setup step's tray icon "tray" (main thread): the host's tray menu
    // refreshes go to it from now on, and the exit takes it off the bus.
    void set_tray_icon(std::shared_ptr<TrayIcon> icon);

    // This process is the first copy: once the windows of the configuration
    // and the setup step exist, later copies are served on the main thread
    // and bring window "main" forward. Owned until the process ends.
    void adopt_single_instance(std::unique_ptr<SingleInstance> instance);

    // Threads that use this object and are never joined (the start-up
    // thread): counted so that the exit can wait for them.
    manager::ThreadCount& detached_threads() { return detached_threads_; }

    // How long the exit waits for each kind of thread before it gives up
    // destroying anything.
    static constexpr std::chrono::milliseconds exit_bound{5000};

private:
    void on_ready();
    void on_exit();
    void deliver_events(const std::vector<PageEvent>& batch, const EventQueue::Done& done);
    void on_second_start();

    AppConfig config_;
    AppHooks hooks_;
    MainThread main_thread_;
    WorkerPool workers_;
    manager::ManagerState state_;
    WebKitWebContext* web_context_ = nullptr;
    EventQueue events_;
    // The windows, the host and the dispatcher reach each other; each is
    // handed the others by reference, used once the loop runs.
    ShellHost host_;
    services::LogonStart logon_start_;
    Dispatcher dispatcher_;
    WindowSet windows_;
    std::shared_ptr<Notifier> notifier_;
    std::shared_ptr<TrayIcon> tray_icon_;
    std::unique_ptr<SingleInstance> single_instance_;
    manager::ThreadCount detached_threads_;
    std::atomic<int> exit_code_{0};
    bool quiet_ = false;
};

// The program, started with the command line `args` (not used): builds the
// configuration on its own thread; then either asks a copy that runs
// already to come forward and returns 0, or builds the application and
// runs it. A start that cannot go on (an unsafe single-instance folder, no
// display, a failed setup step) is shown to the user as well and ends the
// process with 101. Returns the exit code when the application could be
// destroyed; otherwise it ends the process itself.
int run_application(const std::vector<std::string>& args, const AppHooks& hooks = {});

}  // namespace tessel::shell
