#include "page_bridge.hpp"

#include <sys/random.h>

#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>

#include "application.hpp"
#include "common/json_writer.hpp"
#include "services/opener.hpp"

namespace tessel::shell {
namespace {

constexpr const char* handler_name = "tessel";
// The answer to a message that did not come from the application's own
// top-level page.
constexpr std::string_view refused = "message refused: not from the application's own page";

std::atomic<std::uint64_t> next_bridge_id{1};

std::string new_secret() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

}  // namespace

bool opens_outside(std::string_view url) {
    for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
        if (url.size() >= scheme.size() && g_ascii_strncasecmp(url.data(), scheme.data(), scheme.size()) == 0) return true;
    }
    return false;
}

bool navigation_allowed(std::string_view uri) {
    return uri.starts_with(std::string(app_scheme) + ":") || uri == "about:blank" || uri == "about:srcdoc";
}

PageBridge::PageBridge(Application& app, ShellWindow& window, WebKitUserContentManager* content)
    : app_(app), window_(window), content_(content), id_(next_bridge_id++), secret_(new_secret()) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler_name, nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::tessel", G_CALLBACK(&PageBridge::on_message), this);
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(secret_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    g_signal_connect(window_.view, "decide-policy", G_CALLBACK(&PageBridge::on_decide_policy), this);
}

PageBridge::~PageBridge() {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(window_.view, this);
    for (auto& [id, pending] : pending_) {
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.context);
    }
}

bool PageBridge::shows_own_page() const {
    const char* uri = webkit_web_view_get_uri(window_.view);
    return uri != nullptr && std::string_view(uri).starts_with(std::string(app_origin) + "/");
}

int PageBridge::on_message(WebKitUserContentManager*, void* value, WebKitScriptMessageReply* reply, void* data) {
    auto* self = static_cast<PageBridge*>(data);
    auto* message = static_cast<JSCValue*>(value);
    JSCContext* context = jsc_value_get_context(message);
    if (!jsc_value_is_string(message)) {
        self->reply(reply, context, Error(std::string(refused)));
        return TRUE;
    }
    char* text = jsc_value_to_string(message);
    self->receive(text, reply, context);
    g_free(text);
    return TRUE;
}

void PageBridge::receive(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* context) {
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    const auto field = [&](const char* key) -> const nlohmann::json* {
        if (!message.is_object()) return nullptr;
        const auto it = message.find(key);
        return it == message.end() ? nullptr : &*it;
    };
    const nlohmann::json* secret = field("secret");
    const nlohmann::json* kind = field("kind");
    if (secret == nullptr || !secret->is_string() || secret->get_ref<const std::string&>() != secret_ || kind == nullptr ||
        !kind->is_string() || !shows_own_page()) {
        this->reply(reply, context, Error(std::string(refused)));
        return;
    }
    const char* uri = webkit_web_view_get_uri(window_.view);
    PageCall call{id_, next_call_++, window_.label, window_.label, PageOrigin::local, uri != nullptr ? uri : ""};
    const std::string& what = kind->get_ref<const std::string&>();
    if (what == "invoke") {
        const nlohmann::json* cmd = field("cmd");
        const nlohmann::json* args = field("args");
        if (cmd == nullptr || !cmd->is_string()) {
            this->reply(reply, context, Error(std::string(refused)));
            return;
        }
        pending_.emplace(call.call, Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))});
        app_.dispatcher().dispatch(std::move(call), cmd->get<std::string>(), args != nullptr ? *args : nlohmann::json::object());
        return;
    }
    if (what == "open-link") {
        const nlohmann::json* url = field("url");
        if (url == nullptr || !url->is_string() || !opens_outside(url->get_ref<const std::string&>())) {
            this->reply(reply, context, Error(std::string(refused)));
            return;
        }
        pending_.emplace(call.call, Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))});
        app_.dispatcher().answer_from_pool(std::move(call), [url = url->get<std::string>()]() -> manager::CommandResult {
            if (auto opened = services::open_url(url); !opened) return std::move(opened).error();
            return manager::CommandValue(nullptr);
        });
        return;
    }
    this->reply(reply, context, Error(std::string(refused)));
}

void PageBridge::settle(std::uint64_t call, const manager::CommandResult& result) {
    const auto it = pending_.find(call);
    if (it == pending_.end()) return;
    const Pending pending = it->second;
    pending_.erase(it);
    reply(pending.reply, pending.context, result);
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
}

void PageBridge::reply(WebKitScriptMessageReply* reply, JSCContext* context, const manager::CommandResult& result) {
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

std::uint64_t PageBridge::listen(std::string event, std::uint64_t handler) {
    const std::uint64_t id = next_event_id_++;
    listeners_.emplace(id, Listener{std::move(event), handler});
    return id;
}

void PageBridge::unlisten(std::string_view event, std::uint64_t event_id) {
    const auto it = listeners_.find(event_id);
    if (it != listeners_.end() && it->second.event == event) listeners_.erase(it);
}

std::vector<std::string> PageBridge::listened_events() const {
    std::vector<std::string> events;
    for (const auto& [id, listener] : listeners_) events.push_back(listener.event);
    return events;
}

void PageBridge::page_committed() { listeners_.clear(); }

namespace {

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

void PageBridge::deliver(const std::vector<PageEvent>& batch, const EventQueue::Done& done) {
    if (listeners_.empty()) return;
    nlohmann::json items = nlohmann::json::array();
    for (const auto& event : batch) {
        for (const auto& [id, listener] : listeners_) {
            if (listener.event != event.name) continue;
            items.push_back(nlohmann::json::array(
                {listener.handler, nlohmann::json{{"event", event.name}, {"id", id}, {"payload", event.payload}}}));
        }
    }
    if (items.empty()) return;
    const std::string script = "window.__TESSEL_EVENT_BRIDGE__.__deliver(" + json::write_compact(items) + ");";
    webkit_web_view_evaluate_javascript(window_.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &on_batch_run, new EventQueue::Done(done));
    ++deliveries_;
}

int PageBridge::on_decide_policy(void*, void* decision, int type, void*) {
    auto* policy = static_cast<WebKitPolicyDecision*>(decision);
    switch (static_cast<WebKitPolicyDecisionType>(type)) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(policy));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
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
