#pragma once

// The bridge between one webview's page and the native side.
//
// At document start a script is injected into the top frame only: it
// defines window.__TESSEL_BRIDGE__ (invoke, transformCallback) and
// window.__TESSEL_EVENT_BRIDGE__ (unregisterListener), and applies the link
// rule. It sends each call as JSON text with a secret that only it knows
// (made afresh for every webview), so a message from another frame or
// another page is refused. Answers come back as the reply of the message,
// events as one script per batch; both are JSON made by the JSON writer,
// never text pasted into script. The top frame never leaves the
// application's own scheme.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "event_queue.hpp"
#include "host.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace tessel::shell {

class Application;
struct ShellWindow;

class PageBridge {
public:
    PageBridge(Application& app, ShellWindow& window, WebKitUserContentManager* content);
    ~PageBridge();
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    std::uint64_t id() const { return id_; }

    // Main thread: answers a pending call; a call that is no longer pending
    // (its page has gone) is passed over.
    void settle(std::uint64_t call, const manager::CommandResult& result);

    // Main thread: hands the page the events it listens for, in one script,
    // which holds a copy of `done` until the page has run it.
    void deliver(const std::vector<PageEvent>& batch, const EventQueue::Done& done);
    // How many scripts deliver() has run (for the test build).
    std::uint64_t deliveries() const { return deliveries_; }

    // "plugin:event|listen" / "unlisten": the listener's event id.
    std::uint64_t listen(std::string event, std::uint64_t handler);
    void unlisten(std::string_view event, std::uint64_t event_id);
    // The events the page listens for, one name per listener, in the order
    // of the listeners (for the test build).
    std::vector<std::string> listened_events() const;

    // A new page has replaced the old one: its listeners went with it.
    void page_committed();

    // The page's origin as the access table sees it.
    bool shows_own_page() const;

private:
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };
    struct Listener {
        std::string event;
        std::uint64_t handler;
    };

    void receive(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* context);
    void reply(WebKitScriptMessageReply* reply, JSCContext* context, const manager::CommandResult& result);

    static int on_message(WebKitUserContentManager* content, void* value, WebKitScriptMessageReply* reply, void* data);
    static int on_decide_policy(void* view, void* decision, int type, void* data);

    Application& app_;
    ShellWindow& window_;
    WebKitUserContentManager* content_;
    std::uint64_t id_;
    std::string secret_;
    std::map<std::uint64_t, Pending> pending_;
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t next_call_ = 1;
    std::uint64_t next_event_id_ = 1;
    std::uint64_t deliveries_ = 0;
};

// The injected script for a page with this secret.
std::string bridge_script(std::string_view secret);

// Whether the link rule may open this address outside: http, https, mailto
// and tel.
bool opens_outside(std::string_view url);

// Whether the top frame may go to this address: the application's scheme,
// and the empty pages a frame starts from.
bool navigation_allowed(std::string_view uri);

}  // namespace tessel::shell
