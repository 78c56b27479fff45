#pragma once

// The bridge between one webview's page and the native side.
//
// At document start a script is injected into the top frame only: it
// defines window.__TESSEL_BRIDGE__ (invoke, transformCallback) and
// window.__TESSEL_EVENT_BRIDGE__ (unregisterListener), and applies the link
// rule. It sends each call as JSON text with a secret that only it knows, so
// a message from another frame or another page is refused. The secret is
// made afresh for every page load: a new one is injected when a load starts,
// and the one before is refused once the new one has been used (the old
// page may still call until the new one has replaced it). Answers come back
// as the reply of the message, events as one script per batch; both are
// JSON made by the JSON writer, never text pasted into script. The top
// frame never leaves the application's own scheme.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_queue.hpp"
#include "host.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;
typedef struct _WebKitWebView WebKitWebView;

namespace tessel::shell {

class Dispatcher;

class PageBridge {
public:
    // For the webview of the window with this label; calls go to the
    // dispatcher.
    PageBridge(Dispatcher& dispatcher, std::string window, WebKitWebView* view, WebKitUserContentManager* content);
    ~PageBridge();
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    std::uint64_t id() const { return id_; }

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

    // Main thread: a page load of the top frame has begun. The next page
    // gets a new secret; `after_crash` when it replaces a page whose web
    // process died.
    void page_load_started(bool after_crash = false);
    // A new page has replaced the old one: its listeners went with it.
    void page_committed();
    // Whether the page was loaded again after its web process died.
    bool reloaded_after_crash() const { return reloaded_after_crash_; }
    // The secret the next or current page is given (for the test build).
    const std::string& secret() const { return secret_; }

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

    void receive(std::string_view text, WebKitScriptMessageReply* reply, JSCContext* context);
    // Answers a pending call; a call that is no longer pending (its page has
    // gone) is passed over.
    void settle(std::uint64_t call, const manager::CommandResult& result);
    // What settles the call from the main thread, also once this bridge has
    // gone.
    std::function<void(const manager::CommandResult&)> responder(std::uint64_t call);
    bool accepts_secret(const nlohmann::json& secret);
    void install_script();
    void reply(WebKitScriptMessageReply* reply, JSCContext* context, const manager::CommandResult& result);

    static int on_message(WebKitUserContentManager* content, void* value, WebKitScriptMessageReply* reply, void* data);
    static int on_decide_policy(void* view, void* decision, int type, void* data);

    Dispatcher& dispatcher_;
    std::string window_;
    WebKitWebView* view_;
    WebKitUserContentManager* content_;
    // Expires with the bridge: an answer that comes later finds nothing.
    std::shared_ptr<void> alive_ = std::make_shared<char>();
    std::uint64_t id_;
    // The secret of the newest page load, and the one before it, which the
    // old page may still use until the new page has called.
    std::string secret_;
    std::string previous_secret_;
    bool reloaded_after_crash_ = false;
    std::map<std::uint64_t, Pending> pending_;
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t next_call_ = 1;
    std::uint64_t next_event_id_ = 1;
    std::uint64_t deliveries_ = 0;
};

// The injected script (bridge.js) for a page with this secret; empty when
// the build packed no script, which a correct build never does.
std::string bridge_script(std::string_view secret);

// A message of the injected script, read. JSON.stringify writes a lone
// UTF-16 surrogate (half of a pair) as a \uXXXX escape, which no text can
// hold: such a message is still read, each lone surrogate as U+FFFD, and
// what held one is named, so that the call gets the answer of a value it
// cannot use rather than a refusal.
struct PageMessage {
    nlohmann::json fields;  // an object
    // Fields other than "args" that held a lone surrogate ("cmd", ...).
    std::vector<std::string> unreadable;
    // In fields["args"] (when an object) a member that held one is a
    // discarded value, which the argument readers answer as invalid.
};
// Nothing for text that is no JSON object.
std::optional<PageMessage> read_page_message(std::string_view text);

// Whether the link rule may open this address outside: http, https, mailto
// and tel.
bool opens_outside(std::string_view url);

// Whether the top frame may go to this address: the application's scheme,
// and the empty pages a frame starts from.
bool navigation_allowed(std::string_view uri);

}  // namespace tessel::shell
