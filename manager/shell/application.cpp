#include "application.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include "app_folders.hpp"
#include "page_bridge.hpp"
#include "platform/files.hpp"
#include "platform/thread.hpp"
#include "plugin_commands.hpp"
#include "server_process.hpp"
#include "services/tray_artwork.hpp"
#include "setup.hpp"
#include "shell_fatal.hpp"
#include "uri_scheme.hpp"

namespace tessel::shell {
namespace {

// The webviews keep their data in the application's data folder and their
// cache in the user's cache folder; without a data folder they keep none.
WebKitWebContext* make_web_context(const AppConfig& config) {
    WebKitWebsiteDataManager* data = nullptr;
    if (auto dir = manager::default_app_data_dir()) {
        const std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / config.identifier).string();
        data = webkit_website_data_manager_new("base-data-directory", dir->c_str(), "base-cache-directory", cache.c_str(),
                                               nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    // A single page that lives as long as the program: it keeps no caches
    // meant for browsing.
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    g_object_unref(data);
    register_app_scheme(context, *config.assets);
    return context;
}

services::LogonStart make_logon_start(const AppConfig& config) {
    auto executable = services::running_executable();
    return services::LogonStart(std::string(config.product_name), executable ? *executable : std::filesystem::path("tessel-manager"));
}

void set_default_window_icon(const AppConfig& config) {
    constexpr std::size_t size = window_icon_size * window_icon_size * 4;
    if (config.window_icon_rgba.size() != size) return;
    GBytes* bytes = g_bytes_new_static(config.window_icon_rgba.data(), size);
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, window_icon_size, window_icon_size,
                                                window_icon_size * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
}

// The notifications' icon: its name, which the icon theme knows once the
// program is installed. Run from where it was built, the theme knows no
// such icon and the service would show a placeholder, so the packed icon
// goes as a file of the user's cache folder.
std::string notification_icon(const AppConfig& config) {
    const std::string name(config.identifier);
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name.c_str())) return name;
    const auto path = std::filesystem::path(g_get_user_cache_dir()) / name / "notification-icon.png";
    const auto png = tray_icon_png();
    if (!files::create_folders(path.parent_path()) ||
        !files::write_file_atomically(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()))) {
        return name;
    }
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr) return name;
    std::string icon(uri);
    g_free(uri);
    return icon;
}

// The configuration is built on a thread with 8 MiB of stack.
AppConfig build_context_on_thread(const AppHooks& hooks) {
    std::optional<AppConfig> config;
    std::string failure;
    const auto built = platform::run_on_thread_with_stack(8 * 1024 * 1024, "create-context", [&] {
        try {
            if (hooks.in_context_thread) hooks.in_context_thread();
            config = build_app_context();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
    });
    if (!built) shell_fatal("unable to create thread with 8MiB stack");
    if (!config) {
        std::fprintf(stderr, "tessel-manager: the generated application context panicked during its creation: %s\n",
                     failure.c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*config);
}

// A start that cannot go on. Said on standard error, and to the user too,
// for a program started from a launcher or at logon shows its standard
// error to nobody: in a small dialog when the display opens (until it is
// closed), else as a desktop notification. Ends the process with 101.
[[noreturn]] void refuse_start(const AppConfig& config, std::string_view reason) {
    std::fprintf(stderr, "tessel-manager: error while running the application: %.*s\n", static_cast<int>(reason.size()),
                 reason.data());
    std::fflush(stderr);
    const std::string product(config.product_name);
    const std::string text(reason);
    if (gdk_display_get_default() != nullptr || gtk_init_check(nullptr, nullptr)) {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                                   "%s cannot start.", product.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), product.c_str());
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        (void)gtk_dialog_run(GTK_DIALOG(dialog));
    } else {
        const std::string identifier(config.identifier);
        (void)Notifier::notify_now({product, identifier, identifier}, product, product + " cannot start: " + text);
    }
    std::fflush(nullptr);
    std::_Exit(101);
}

// How long output batches wait after a mouse button goes down or up on a
// page: about the time the page takes to get the click and draw its answer.
constexpr std::chrono::milliseconds click_hold{150};

}  // namespace

Application::Application(AppConfig config, AppHooks hooks)
    : config_(std::move(config)),
      hooks_(std::move(hooks)),
      workers_(WorkerPool::default_size()),
      state_(manager::new_process_map()),
      web_context_(make_web_context(config_)),
      events_(main_thread_,
              [this](std::vector<PageEvent>&& batch, const EventQueue::Done& done) { deliver_events(batch, done); }),
      host_(events_, windows_, state_),
      logon_start_(make_logon_start(config_)),
      dispatcher_(*config_.access, host_, workers_, main_thread_,
                  [this](const PageCall& call, std::string_view key, const nlohmann::json& args) {
                      return run_plugin_command({config_, windows_, logon_start_}, call, key, args);
                  }),
      windows_(web_context_, dispatcher_, main_thread_, config_.product_name),
      // The launcher's desktop entry is named by the identifier.
      notifier_(Notifier::create(
          {std::string(config_.product_name), std::string(config_.identifier), notification_icon(config_)})) {
    // A click is answered before more output lines go to the pages: the
    // press, the release and the page's answer each wait behind any batch
    // handed over between them, which under a flood costs a batch's run time
    // (tens of ms, more on a busy machine) each.
    windows_.on_pointer_button([this] { events_.defer(click_hold); });
    if (hooks_.settle_bound) state_.settle_bound = *hooks_.settle_bound;
}

Application::~Application() {
    // Main thread: the tray icon and the notifier are released here, where
    // they were made.
    tray_icon_.reset();
    notifier_.reset();
    windows_.destroy_all();
    g_object_unref(web_context_);
}

bool Application::run() {
    main_thread_.post([this] { on_ready(); });
    main_thread_.run();
    on_exit();
    return quiet_;
}

void Application::on_ready() {
    // The windows of the configuration first ("main", hidden), then the
    // setup step.
    for (const auto& definition : config_.windows) {
        if (auto window = windows_.create(definition); !window) refuse_start(config_, window.error().message);
    }
    Status setup = success();
    try {
        setup = setup_app({*this, windows_, detached_threads_, [this](std::shared_ptr<TrayIcon> icon) {
                               set_tray_icon(std::move(icon));
                           }});
    } catch (const std::exception& e) {
        setup = Error(e.what());
    }
    if (!setup) refuse_start(config_, "Failed to setup app: error encountered during setup hook: " + setup.error().message);
    // Later copies find window "main" from here on; those that started
    // meanwhile waited in the socket's queue.
    if (single_instance_) single_instance_->listen([this] { on_second_start(); });
    if (hooks_.on_ready) hooks_.on_ready(*this);
}

void Application::on_second_start() {
    try {
        // A later copy sends neither its command line nor its folder: they
        // are not used.
        on_second_instance(host_, {}, {});
    } catch (const manager::FatalError& e) {
        shell_fatal(e.what());
    }
}

void Application::on_exit() {
    // The event loop has ended: events and tray refreshes stop here, and
    // whoever waits for the main thread is released.
    host_.close();
    // The icon leaves the tray at once; menus and notifications that tasks
    // still hand over are dropped from now on. Both belong to the main
    // thread, which this is.
    if (tray_icon_) tray_icon_->close();
    notifier_->close();
    // Every child goes at once; then the threads that might still start one
    // finish, and whatever they started goes too, and the output readers
    // end (see manager_state.hpp).
    state_.kill_all();
    const bool workers_ended = workers_.shutdown(exit_bound);
    const bool threads_ended = detached_threads_.wait_until_none(exit_bound);
    const bool readers_ended = manager::shutdown_server_processes(state_, exit_bound);
    quiet_ = workers_ended && threads_ended && readers_ended;
}

bool Application::request_exit(int code) {
    return main_thread_.post([this, code] {
        exit_code_.store(code);
        main_thread_.quit();
    });
}

void Application::run_task(std::function<void()> task) { (void)workers_.submit(std::move(task)); }

void Application::notify(std::string_view title, std::string_view body) { notifier_->notify(title, body); }

void Application::set_tray_icon(std::shared_ptr<TrayIcon> icon) {
    tray_icon_ = icon;
    host_.set_tray_icon(std::move(icon));
}

void Application::adopt_single_instance(std::unique_ptr<SingleInstance> instance) {
    single_instance_ = std::move(instance);
}

void Application::deliver_events(const std::vector<PageEvent>& batch, const EventQueue::Done& done) {
    for (ShellWindow* window : windows_.all()) window->bridge->deliver(batch, done);
}

int run_application(const std::vector<std::string>& args, const AppHooks& hooks) {
    // What the application is made of (the opener, logon start, the
    // notifier, the managed state, the setup step, the window-event handler,
    // the dispatcher and the exit handler) is wired in Application's
    // constructor; the configuration comes first, from its own thread.
    AppConfig config = build_context_on_thread(hooks);

    // The windows' class (X11's WM_CLASS, both parts) and Wayland's app id
    // are the identifier, which names the launcher's desktop entry too
    // (com.vorren.tessel-manager.desktop, StartupWMClass): desktops tie the
    // windows to the launcher by it.
    const std::string window_class(config.identifier);
    g_set_prgname(window_class.c_str());
    g_set_application_name(std::string(config.product_name).c_str());

    // One copy per user, before the display is opened and before any window
    // or tray icon exists: a second copy asks the running one to come
    // forward and ends with code 0. Needs no session bus.
    // Copies that would supervise the same data find each other also when
    // their runtime folders differ.
    (void)args;
    SingleInstanceOptions instance_options;
    if (auto data = manager::default_app_data_dir()) instance_options.data_folder = *data;
    auto instance = SingleInstance::claim(config.identifier, instance_options);
    if (!instance) refuse_start(config, instance.error().message);
    if (!(*instance)->is_first()) return 0;

    if (!gtk_init_check(nullptr, nullptr)) refuse_start(config, "cannot open the display");
    gdk_set_program_class(window_class.c_str());
    set_default_window_icon(config);

    auto* app = new Application(std::move(config), hooks);
    app->adopt_single_instance(std::move(*instance));
    const bool destroyable = app->run();
    const int code = app->exit_code();
    if (!destroyable) {
        // A thread still uses the application: it is left as it is.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    delete app;
    return code;
}

}  // namespace tessel::shell
