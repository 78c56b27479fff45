#pragma once

// The application's windows by label, each with one webview showing one of
// the application's pages. Created, looked up and changed on the main
// thread only; other threads ask through request().

#include <glib.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.hpp"
#include "common/result.hpp"
#include "main_thread.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace tessel::shell {

class Dispatcher;
class PageBridge;

struct ShellWindow {
    std::string label;
    GtkWindow* window = nullptr;  // owned by GTK until destroyed
    WebKitWebView* view = nullptr;
    std::unique_ptr<PageBridge> bridge;
    bool always_on_top = false;
    gint64 created_us = 0;                // monotonic time of creation
    std::optional<gint64> loaded_us;      // when its first page finished loading
    class WindowSet* owner = nullptr;
    std::string page;  // the address of its page
    // Its web process died: when, lately; whether its page is being loaded
    // again for that; whether it is no longer loaded again by itself.
    std::deque<gint64> crashes_us;
    bool reloading_after_crash = false;
    bool gave_up = false;
    ~ShellWindow();
};

// A page whose web process dies (a crash, the system's memory limit, a kill)
// is loaded again, at most this often within the period; after that a
// message says so and the page stays as it is until the user asks again.
inline constexpr std::size_t max_page_reloads = 3;
inline constexpr gint64 page_reload_period_us = 60 * G_USEC_PER_SEC;

enum class WindowRequest { show, hide, focus, close };

class WindowSet {
public:
    // Every webview of the set lives in `context`; its page's calls go to
    // the dispatcher. `product_name` titles the set's own messages.
    WindowSet(WebKitWebContext* context, Dispatcher& dispatcher, MainThread& main_thread, std::string_view product_name);
    ~WindowSet();
    WindowSet(const WindowSet&) = delete;
    WindowSet& operator=(const WindowSet&) = delete;

    // Main thread. A label that exists already is an error.
    Result<ShellWindow*> create(const WindowDefinition& definition);
    ShellWindow* find(std::string_view label);
    std::vector<ShellWindow*> all();
    PageBridge* bridge(std::uint64_t id);
    Status carry_out(ShellWindow& window, WindowRequest request);
    void destroy_all();
    // Main thread: runs when the user presses or releases a mouse button on
    // a window's page, before the page gets the event.
    void on_pointer_button(std::function<void()> handler);

    // Any thread.
    bool exists(std::string_view label) const;
    // Carried out on the main thread; the error says the window is gone or
    // the event loop has ended.
    Status request(std::string_view label, WindowRequest request);

private:
    static int on_delete(GtkWidget* widget, void* event, void* data);
    static void on_web_process_terminated(WebKitWebView* view, int reason, void* data);
    void recover_page(ShellWindow& window);
    void tell_page_stopped(ShellWindow& window);
    static void on_destroy(GtkWidget* widget, void* data);
    static int on_button(GtkWidget* widget, void* event, void* data);
    void forget(GtkWidget* widget);

    WebKitWebContext* context_;
    Dispatcher& dispatcher_;
    MainThread& main_thread_;
    std::string product_name_;
    std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
    mutable std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;
    std::function<void()> pointer_button_;
};

// What closing a window does: "main" is hidden and stays (true: the close
// is cancelled); every other window closes.
bool on_window_close_request(GtkWindow* window, std::string_view label);

}  // namespace tessel::shell
