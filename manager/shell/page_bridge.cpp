/*
 * Connects one web view with the native side in both directions. Incoming text goes from
 * on_message to receive, which checks the secret and the page's address, files the reply handle in
 * pending_ under a call number and hands the call to the dispatcher; the responder later leads to
 * settle, which takes the entry out and replies. Outgoing events are matched with the page's
 * listeners and sent as one script per batch. Each page load gets a fresh secret in a newly
 * installed script, and a policy handler decides where the view may navigate.
 */
#include "page_bridge.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "app_config.hpp"
#include "asset_table.hpp"
#include "commands.hpp"
#include "common/json_writer.hpp"
#include "dispatcher.hpp"
#include "platform/random.hpp"
#include "services/opener.hpp"

namespace tessel::shell {
namespace {

constexpr const char* handler_name = "tessel";
// The answer to a message that did not come from the application's own
// top-level page.
constexpr std::string_view refused = "message refused: not from the application's own page";

// Starts at 1, so 0, the default in PageCall, stands for no bridge.
std::atomic<std::uint64_t> next_bridge_id{1};

// Sixteen random bytes become 32 lowercase hex digits, high half first: the byte 0x3f gives 3f.
std::string new_secret() {
    unsigned char bytes[16];
    platform::fill_random_bytes(bytes);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

// Each \uXXXX escape of a lone surrogate replaced by `replacement`, an
// escape of the same length. A backslash outside a string makes the text no
// JSON at all, so escapes are found without knowing where strings are.
std::string replace_lone_surrogates(std::string_view text, std::string_view replacement, bool& found) {
    const auto unit_at = [&](std::size_t at) -> std::optional<unsigned> {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = at + 2; i < at + 6; ++i) {
            const int digit = g_ascii_xdigit_value(text[i]);
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        return value;
    };
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] != '\\') {
            // Without a further backslash find gives npos, which min turns into the end of the
            // text, so the tail is copied in one piece.
            const std::size_t next = std::min(text.find('\\', at), text.size());
            out.append(text.substr(at, next - at));
            at = next;
            continue;
        }
        const std::optional<unsigned> unit = unit_at(at);
        if (!unit) {
            // Another escape (or a broken one): both characters as they are.
            out.append(text.substr(at, std::min<std::size_t>(2, text.size() - at)));
            at += 2;
            continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            const std::optional<unsigned> low = unit_at(at + 6);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                out.append(text.substr(at, 12));
                at += 12;
                continue;
            }
        }
        if (*unit >= 0xD800 && *unit <= 0xDFFF) {
            out.append(replacement);
            found = true;
        } else {
            out.append(text.substr(at, 6));
        }
        at += 6;
    }
    return out;
}

}  // namespace

std::string bridge_script(std::string_view secret) {
    // bridge.js, as the build packed it: one function, called here with the
    // start of every message's text, which holds the secret.
    const AssetEntry* script = shell_scripts().find("/bridge.js");
    if (script == nullptr) return {};
    // Quoting happens twice: the secret as a JSON string inside the head, then the whole head as a
    // string literal for the script. With the secret ab the head is {"secret":"ab","kind":
    const std::string head = "{\"secret\":" + json::quote(secret) + ",\"kind\":";
    return std::string(script->stored) + "(" + json::quote(head) + ");\n";
}

std::optional<PageMessage> read_page_message(std::string_view text) {
    bool found = false;
    const std::string once = replace_lone_surrogates(text, "\\ufffd", found);
    // Parsing without exceptions gives a discarded value for broken text; that is no object, so it
    // ends as nullopt, just like an array or a bare number.
    PageMessage message{nlohmann::json::parse(once, nullptr, false), {}};
    if (!message.fields.is_object()) return std::nullopt;
    if (!found) return message;
    // Read a second time with another stand-in: what differs held a lone
    // surrogate.
    const std::string twice = replace_lone_surrogates(text, "\\ufffe", found);
    const nlohmann::json other = nlohmann::json::parse(twice, nullptr, false);
    if (!other.is_object()) return std::nullopt;
    for (auto& [key, value] : message.fields.items()) {
        const auto same = other.find(key);
        // A key that itself held a lone surrogate is spelled differently in the two readings, so
        // it is missing from the other one and counts as differing.
        const bool differs = same == other.end() || *same != value;
        if (!differs) continue;
        // Arguments are compared one by one, so a bad one does not spoil the rest: of a and b with
        // only b affected, a keeps its value and b becomes a discarded value, distinct from null
        // and from a missing member. Other fields are listed by name.
        if (key == "args" && value.is_object() && same != other.end() && same->is_object()) {
            for (auto& [name, member] : value.items()) {
                const auto twin = same->find(name);
                if (twin == same->end() || *twin != member) member = nlohmann::json(nlohmann::json::value_t::discarded);
            }
        } else {
            message.unreadable.push_back(key);
        }
    }
    return message;
}

bool opens_outside(std::string_view url) {
    for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
        if (url.size() >= scheme.size() && g_ascii_strncasecmp(url.data(), scheme.data(), scheme.size()) == 0) return true;
    }
    return false;
}

// The colon belongs to the comparison, so a longer scheme with the same beginning does not match.
// The two about: addresses must match whole; about:blank#x is turned away.
bool navigation_allowed(std::string_view uri) {
    return uri.starts_with(std::string(app_scheme) + ":") || uri == "about:blank" || uri == "about:srcdoc";
}

PageBridge::PageBridge(Dispatcher& dispatcher, std::string window, WebKitWebView* view, WebKitUserContentManager* content)
    : dispatcher_(dispatcher),
      window_(std::move(window)),
      view_(view),
      content_(content),
      id_(next_bridge_id++),
      secret_(new_secret()) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler_name, nullptr);
    // The detail after the two colons must equal handler_name, under which the handler is
    // registered; with different names no message would arrive here.
    g_signal_connect(content_, "script-message-with-reply-received::tessel", G_CALLBACK(&PageBridge::on_message), this);
    install_script();
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&PageBridge::on_decide_policy), this);
}

// Leaves exactly one script, holding the current secret. A script that other code adds to this
// content manager is lost at the next page load.
void PageBridge::install_script() {
    // The web process has the new script before the page's first byte: the
    // load's start reaches this process before the load asks this process
    // for the page, and both directions keep their order.
    webkit_user_content_manager_remove_all_scripts(content_);
    // Injected into the top frame only, so an embedded frame does not receive the secret, and at
    // document start, ahead of the page's own scripts.
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(secret_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
}

void PageBridge::page_load_started(bool after_crash) {
    // Messages of the leaving page can still arrive after the new load has started, so its secret
    // stays valid for a while. Only one older secret is kept: after loads with A, B and C, A is no
    // longer accepted.
    previous_secret_ = std::exchange(secret_, new_secret());
    reloaded_after_crash_ = after_crash;
    install_script();
}

// Not a plain test: the first message with the current secret retires the previous one, and a
// later message with that one is refused.
bool PageBridge::accepts_secret(const nlohmann::json& secret) {
    if (!secret.is_string()) return false;
    const std::string& given = secret.get_ref<const std::string&>();
    if (given == secret_) {
        // The new page has called: the old page has gone.
        previous_secret_.clear();
        return true;
    }
    // Without the empty test, an empty string would match a previous secret that is cleared or was
    // never set.
    return !previous_secret_.empty() && given == previous_secret_;
}

// Calls still waiting get no answer; only the references that receive took for them are given
// back. The handlers are disconnected because they were connected with this object as their data.
PageBridge::~PageBridge() {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    for (auto& [id, pending] : pending_) {
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.context);
    }
}

bool PageBridge::shows_own_page() const {
    const char* uri = webkit_web_view_get_uri(view_);
    // The slash ends the host part; without it a longer host name that begins with the origin's
    // text would match too. A view without an address does not count as the own page.
    return uri != nullptr && std::string_view(uri).starts_with(std::string(app_origin) + "/");
}

// TRUE tells WebKit that the message is taken care of, also when the answer comes later; the reply
// handle must then be referenced, as receive does.
int PageBridge::on_message(WebKitUserContentManager*, void* value, WebKitScriptMessageReply* reply, void* data) {
    auto* self = static_cast<PageBridge*>(data);
    auto* message = static_cast<JSCValue*>(value);
    JSCContext* context = jsc_value_get_context(message);
    if (!jsc_value_is_string(message)) {
        self->reply(reply, context, Error(std::string(refused)));
        return TRUE;
    }
    char* text = jsc_value_to_string(message);
    // receive works on a view of this buffer, so the text is freed only afterwards; what lives
    // longer is copied from the parsed fields.
    self->receive(text != nullptr ? std::string_view(text) : std::string_view(), reply, context);
    g_free(text);
    return TRUE;
}

// A message is either refused at once through reply, or filed in pending_ and answered later
// through the responder. A path that does both or neither would break the one answer per message.
void PageBridge::receive(std::string_view text, WebKitScriptMessageReply* reply, JSCContext* context) {
    const std::optional<PageMessage> message = read_page_message(text);
    const auto field = [&](const char* key) -> const nlohmann::json* {
        if (!message) return nullptr;
        const auto it = message->fields.find(key);
        return it == message->fields.end() ? nullptr : &*it;
    };
    // Reads message without testing it, so it may be used only after the secret test below, which
    // fails for an unreadable message.
    const auto unreadable = [&](std::string_view key) {
        return std::find(message->unreadable.begin(), message->unreadable.end(), key) != message->unreadable.end();
    };
    const nlohmann::json* secret = field("secret");
    const nlohmann::json* kind = field("kind");
    // The order matters: each pointer is tested before it is read, and the text of kind is used
    // below without another test. Every failure gives the same answer, so the page does not learn
    // which test it was.
    if (secret == nullptr || !accepts_secret(*secret) || kind == nullptr || !kind->is_string() || !shows_own_page()) {
        this->reply(reply, context, Error(std::string(refused)));
        return;
    }
    const char* uri = webkit_web_view_get_uri(view_);
    // Numbers need only be different; one spent on a message refused further down leaves a gap.
    const std::uint64_t id = next_call_++;
    PageCall call{id_, window_, window_, PageOrigin::local, uri != nullptr ? uri : "", reloaded_after_crash_,
                  responder(id)};
    const std::string& what = kind->get_ref<const std::string&>();
    if (what == "invoke") {
        const nlohmann::json* cmd = field("cmd");
        const nlohmann::json* args = field("args");
        if (cmd == nullptr || !cmd->is_string()) {
            this->reply(reply, context, Error(std::string(refused)));
            return;
        }
        // Filed before the dispatch, because the dispatcher may answer before it returns and
        // settle finds the call only here. The two references are released by settle or by the
        // destructor.
        pending_.emplace(id, Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))});
        if (unreadable("cmd")) {
            // No command has a name that is not text.
            const std::string& name = cmd->get_ref<const std::string&>();
            dispatcher_.settle(std::move(call), Error(manager::command_not_found_error(name)));
            return;
        }
        // Arguments that were left out arrive as an empty object; args of another type is handed
        // on unchanged.
        dispatcher_.dispatch(std::move(call), cmd->get<std::string>(), args != nullptr ? *args : nlohmann::json::object());
        return;
    }
    if (what == "open-link") {
        const nlohmann::json* url = field("url");
        if (url == nullptr || !url->is_string() || unreadable("url") || !opens_outside(url->get_ref<const std::string&>())) {
            this->reply(reply, context, Error(std::string(refused)));
            return;
        }
        pending_.emplace(id, Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))});
        // The closure holds its own copy of the address, since the parsed message is gone when the
        // pool runs it. A link that was opened is answered with null.
        auto open = [url = url->get<std::string>()]() -> manager::CommandResult {
            if (auto opened = services::open_url(url); !opened) return std::move(opened).error();
            return manager::CommandValue(nullptr);
        };
        dispatcher_.settle(std::move(call), CallOutcome::on_pool(std::move(open)));
        return;
    }
    this->reply(reply, context, Error(std::string(refused)));
}

std::function<void(const manager::CommandResult&)> PageBridge::responder(std::uint64_t call) {
    // Called on the main thread, where the bridge is destroyed too.
    return [this, alive = std::weak_ptr<void>(alive_), call](const manager::CommandResult& result) {
        // A pool task can finish after the bridge has gone; the weak pointer has then expired and
        // the object is not touched.
        if (!alive.expired()) settle(call, result);
    };
}

void PageBridge::settle(std::uint64_t call, const manager::CommandResult& result) {
    const auto it = pending_.find(call);
    if (it == pending_.end()) return;
    // Copied because the entry is erased next. Its two references now belong to this function, and
    // a second answer to the same call finds no entry and does nothing.
    const Pending pending = it->second;
    pending_.erase(it);
    reply(pending.reply, pending.context, result);
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
}

void PageBridge::reply(WebKitScriptMessageReply* reply, JSCContext* context, const manager::CommandResult& result) {
    // Gives {"ok":true,"value":null} for a null result and an object with ok false and the error's
    // message otherwise. A failure is returned as an ordinary value too, so ok is what tells the
    // two apart.
    nlohmann::ordered_json answer;
    if (result) {
        answer["ok"] = true;
        answer["value"] = *result;
    } else {
        answer["ok"] = false;
        answer["error"] = result.error().message;
    }
    const std::string text = json::write_compact(answer);
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// The id stands for the registration, not for the handler: a handler registered twice for an event
// gets it twice, under two ids.
std::uint64_t PageBridge::listen(std::string event, std::uint64_t handler) {
    const std::uint64_t id = next_event_id_++;
    listeners_.emplace(id, Listener{std::move(event), handler});
    return id;
}

void PageBridge::unlisten(std::string_view event, std::uint64_t event_id) {
    const auto it = listeners_.find(event_id);
    // Id and event name must both fit; an unknown id or another event's id changes nothing.
    if (it != listeners_.end() && it->second.event == event) listeners_.erase(it);
}

std::vector<std::string> PageBridge::listened_events() const {
    std::vector<std::string> events;
    // A name appears once per listener, so it can repeat.
    for (const auto& [id, listener] : listeners_) events.push_back(listener.event);
    return events;
}

// Handler numbers have a meaning only in the page that registered them. The id counter goes on, so
// an id from the old page cannot remove a listener of the new one.
void PageBridge::page_committed() { listeners_.clear(); }

namespace {

// Owns the copy of done that deliver made. It is released on success and on error alike, which
// lets the queue go on once no other copy is left.
void on_batch_run(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EventQueue::Done> done(static_cast<EventQueue::Done*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
        g_object_unref(value);
    }
    // A page that went away meanwhile has no use for the events any more.
    if (error != nullptr) g_error_free(error);
}

}  // namespace

namespace {

// Output runs as the injected script takes them: [[server id, stream,
// lines], ...], written as text without a JSON value per line. The lines of
// a run, which hold no line feed as captured, are one string joined by line
// feeds: the page's engine reads one long string literal many times faster
// than a list of short ones. A run with a line feed inside a line is a list.
std::string runs_text(const std::vector<OutputRun>& runs) {
    // Estimates the length to avoid regrowth. One run with id a, stream out and the line hi counts
    // 2 + 16 + 5 = 23, and 25 are reserved for a text of 18 characters; the extra eighth leaves
    // room for escapes.
    std::size_t size = 2;
    for (const auto& run : runs) {
        size += run.id.size() + run.stream.size() + 12;
        for (const auto& line : run.lines) size += line.size() + 3;
    }
    std::string out;
    out.reserve(size + size / 8);
    out.push_back('[');
    std::string joined;
    for (const auto& run : runs) {
        if (&run != &runs.front()) out.push_back(',');
        out.push_back('[');
        json::append_quoted(out, run.id);
        out.push_back(',');
        json::append_quoted(out, run.stream);
        out.push_back(',');
        const bool plain = std::none_of(run.lines.begin(), run.lines.end(),
                                        [](const std::string& line) { return line.find('\n') != std::string::npos; });
        // The lines a and b become one string, a, line feed, b. Were a line with its own feed
        // joined like this, the page would see two lines. A run without lines would look like one
        // empty line, but the queue removes such runs before delivery.
        if (plain) {
            joined.clear();
            for (const auto& line : run.lines) {
                if (&line != &run.lines.front()) joined.push_back('\n');
                joined += line;
            }
            json::append_quoted(out, joined);
        } else {
            out.push_back('[');
            for (const auto& line : run.lines) {
                if (&line != &run.lines.front()) out.push_back(',');
                json::append_quoted(out, line);
            }
            out.push_back(']');
        }
        out.push_back(']');
    }
    out.push_back(']');
    return out;
}

}  // namespace

void PageBridge::deliver(const std::vector<PageEvent>& batch, const EventQueue::Done& done) {
    // No copy of done is taken here or when nothing matches, so this page does not delay the next
    // batch.
    if (listeners_.empty()) return;
    // [[handler, {event, id, payload}], ...]; output lines as
    // [handler, {event, id, lines: runs}], one event per line to the handler.
    std::string script = "window.__TESSEL_EVENT_BRIDGE__.__deliver([";
    bool any = false;
    for (const auto& event : batch) {
        std::string runs;  // made once for all listeners of the event
        // Events form the outer loop, so each listener gets its events in the order of the batch.
        for (const auto& [id, listener] : listeners_) {
            if (listener.event != event.name) continue;
            if (any) script.push_back(',');
            any = true;
            script += '[' + std::to_string(listener.handler) + ",{\"event\":";
            json::append_quoted(script, event.name);
            script += ",\"id\":" + std::to_string(id);
            if (event.runs.empty()) {
                script += ",\"payload\":";
                script += json::write_compact(event.payload);
            } else {
                // The text of runs has at least its brackets, so an empty string surely means not
                // made yet.
                if (runs.empty()) runs = runs_text(event.runs);
                script += ",\"lines\":";
                script += runs;
            }
            script += "}]";
        }
    }
    if (!any) return;
    script += "]);";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &on_batch_run, new EventQueue::Done(done));
    ++deliveries_;
}

// TRUE means the decision was made here, FALSE leaves it to WebKit's default handling.
int PageBridge::on_decide_policy(void*, void* decision, int type, void*) {
    auto* policy = static_cast<WebKitPolicyDecision*>(decision);
    switch (static_cast<WebKitPolicyDecisionType>(type)) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(policy));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // A request without an address is ignored like one that is not allowed. Web links
            // leave the application through the open-link message instead.
            if (uri != nullptr && navigation_allowed(uri)) return FALSE;
            webkit_policy_decision_ignore(policy);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            // The application opens no windows for its pages.
            webkit_policy_decision_ignore(policy);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace tessel::shell
