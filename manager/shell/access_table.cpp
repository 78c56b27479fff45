/*
 * Decides whether a page may run a shell plugin command, and whether a URL lies in a scope. The
 * constant tables at the top hold the allowed keys, the single grant they share and the opener's
 * URL patterns. A command check looks up its key by binary search, first among the denied and then
 * among the allowed commands, and keeps the grants that fit the caller. Window labels, webview
 * labels, remote addresses and opener URLs all go through the same glob matcher. The functions
 * change no shared state, but the lookups rely on the command lists being sorted.
 */
#include "access_table.hpp"

#include <algorithm>
#include <array>

namespace tessel::shell {
namespace {

// A Grant holds spans, not copies, so its patterns need a named array that lives as long as the
// table.
constexpr auto main_window = std::to_array<std::string_view>({"main"});

// Every allowed command has this one grant: window "main", local pages.
constexpr auto main_window_local = std::to_array<Grant>({{main_window, {}, PageOrigin::local, {}, std::nullopt}});

// Each entry points at the same one-element grant array, so a change to that grant changes the
// access of every command listed below.
#define TESSEL_ALLOW(key) AllowedCommand{key, main_window_local}

// Sorted by key, byte by byte; a unit test holds the count and the order.
constexpr auto allowed_commands = std::to_array<AllowedCommand>({
    TESSEL_ALLOW("plugin:app|bundle_type"),
    TESSEL_ALLOW("plugin:app|identifier"),
    TESSEL_ALLOW("plugin:app|name"),
    TESSEL_ALLOW("plugin:app|register_listener"),
    TESSEL_ALLOW("plugin:app|remove_listener"),
    TESSEL_ALLOW("plugin:app|shell_version"),
    TESSEL_ALLOW("plugin:app|version"),
    TESSEL_ALLOW("plugin:autostart|disable"),
    TESSEL_ALLOW("plugin:autostart|enable"),
    TESSEL_ALLOW("plugin:autostart|is_enabled"),
    TESSEL_ALLOW("plugin:event|emit"),
    TESSEL_ALLOW("plugin:event|emit_to"),
    TESSEL_ALLOW("plugin:event|listen"),
    TESSEL_ALLOW("plugin:event|unlisten"),
    TESSEL_ALLOW("plugin:image|from_bytes"),
    TESSEL_ALLOW("plugin:image|from_path"),
    TESSEL_ALLOW("plugin:image|new"),
    TESSEL_ALLOW("plugin:image|rgba"),
    TESSEL_ALLOW("plugin:image|size"),
    TESSEL_ALLOW("plugin:menu|append"),
    TESSEL_ALLOW("plugin:menu|create_default"),
    TESSEL_ALLOW("plugin:menu|get"),
    TESSEL_ALLOW("plugin:menu|insert"),
    TESSEL_ALLOW("plugin:menu|is_checked"),
    TESSEL_ALLOW("plugin:menu|is_enabled"),
    TESSEL_ALLOW("plugin:menu|items"),
    TESSEL_ALLOW("plugin:menu|new"),
    TESSEL_ALLOW("plugin:menu|popup"),
    TESSEL_ALLOW("plugin:menu|prepend"),
    TESSEL_ALLOW("plugin:menu|remove"),
    TESSEL_ALLOW("plugin:menu|remove_at"),
    TESSEL_ALLOW("plugin:menu|set_accelerator"),
    TESSEL_ALLOW("plugin:menu|set_as_app_menu"),
    TESSEL_ALLOW("plugin:menu|set_as_help_menu_for_nsapp"),
    TESSEL_ALLOW("plugin:menu|set_as_window_menu"),
    TESSEL_ALLOW("plugin:menu|set_as_windows_menu_for_nsapp"),
    TESSEL_ALLOW("plugin:menu|set_checked"),
    TESSEL_ALLOW("plugin:menu|set_enabled"),
    TESSEL_ALLOW("plugin:menu|set_icon"),
    TESSEL_ALLOW("plugin:menu|set_text"),
    TESSEL_ALLOW("plugin:menu|text"),
    TESSEL_ALLOW("plugin:notification|batch"),
    TESSEL_ALLOW("plugin:notification|cancel"),
    TESSEL_ALLOW("plugin:notification|check_permissions"),
    TESSEL_ALLOW("plugin:notification|create_channel"),
    TESSEL_ALLOW("plugin:notification|delete_channel"),
    TESSEL_ALLOW("plugin:notification|get_active"),
    TESSEL_ALLOW("plugin:notification|get_pending"),
    TESSEL_ALLOW("plugin:notification|is_permission_granted"),
    TESSEL_ALLOW("plugin:notification|list_channels"),
    TESSEL_ALLOW("plugin:notification|notify"),
    TESSEL_ALLOW("plugin:notification|permission_state"),
    TESSEL_ALLOW("plugin:notification|register_action_types"),
    TESSEL_ALLOW("plugin:notification|register_listener"),
    TESSEL_ALLOW("plugin:notification|remove_active"),
    TESSEL_ALLOW("plugin:notification|request_permission"),
    TESSEL_ALLOW("plugin:notification|show"),
    TESSEL_ALLOW("plugin:opener|open_url"),
    TESSEL_ALLOW("plugin:opener|reveal_item_in_dir"),
    TESSEL_ALLOW("plugin:path|basename"),
    TESSEL_ALLOW("plugin:path|dirname"),
    TESSEL_ALLOW("plugin:path|extname"),
    TESSEL_ALLOW("plugin:path|is_absolute"),
    TESSEL_ALLOW("plugin:path|join"),
    TESSEL_ALLOW("plugin:path|normalize"),
    TESSEL_ALLOW("plugin:path|resolve"),
    TESSEL_ALLOW("plugin:path|resolve_directory"),
    TESSEL_ALLOW("plugin:resources|close"),
    TESSEL_ALLOW("plugin:tray|get_by_id"),
    TESSEL_ALLOW("plugin:tray|new"),
    TESSEL_ALLOW("plugin:tray|remove_by_id"),
    TESSEL_ALLOW("plugin:tray|set_icon"),
    TESSEL_ALLOW("plugin:tray|set_icon_as_template"),
    TESSEL_ALLOW("plugin:tray|set_menu"),
    TESSEL_ALLOW("plugin:tray|set_show_menu_on_left_click"),
    TESSEL_ALLOW("plugin:tray|set_temp_dir_path"),
    TESSEL_ALLOW("plugin:tray|set_title"),
    TESSEL_ALLOW("plugin:tray|set_tooltip"),
    TESSEL_ALLOW("plugin:tray|set_visible"),
    TESSEL_ALLOW("plugin:webview|get_all_webviews"),
    TESSEL_ALLOW("plugin:webview|internal_toggle_devtools"),
    TESSEL_ALLOW("plugin:webview|webview_position"),
    TESSEL_ALLOW("plugin:webview|webview_size"),
    TESSEL_ALLOW("plugin:window|available_monitors"),
    TESSEL_ALLOW("plugin:window|current_monitor"),
    TESSEL_ALLOW("plugin:window|cursor_position"),
    TESSEL_ALLOW("plugin:window|get_all_windows"),
    TESSEL_ALLOW("plugin:window|inner_position"),
    TESSEL_ALLOW("plugin:window|inner_size"),
    TESSEL_ALLOW("plugin:window|internal_toggle_maximize"),
    TESSEL_ALLOW("plugin:window|is_always_on_top"),
    TESSEL_ALLOW("plugin:window|is_closable"),
    TESSEL_ALLOW("plugin:window|is_decorated"),
    TESSEL_ALLOW("plugin:window|is_enabled"),
    TESSEL_ALLOW("plugin:window|is_focused"),
    TESSEL_ALLOW("plugin:window|is_fullscreen"),
    TESSEL_ALLOW("plugin:window|is_maximizable"),
    TESSEL_ALLOW("plugin:window|is_maximized"),
    TESSEL_ALLOW("plugin:window|is_minimizable"),
    TESSEL_ALLOW("plugin:window|is_minimized"),
    TESSEL_ALLOW("plugin:window|is_resizable"),
    TESSEL_ALLOW("plugin:window|is_visible"),
    TESSEL_ALLOW("plugin:window|monitor_from_point"),
    TESSEL_ALLOW("plugin:window|outer_position"),
    TESSEL_ALLOW("plugin:window|outer_size"),
    TESSEL_ALLOW("plugin:window|primary_monitor"),
    TESSEL_ALLOW("plugin:window|scale_factor"),
    TESSEL_ALLOW("plugin:window|theme"),
    TESSEL_ALLOW("plugin:window|title"),
});

#undef TESSEL_ALLOW

// The opener may open mail, telephone and web addresses, and nothing else.
constexpr auto opener_urls = std::to_array<std::string_view>({"mailto:*", "tel:*", "http://*", "https://*"});
// With no deny patterns, the allow list alone decides. The schemes must be written in lower case
// here, because url_in_scope lowers the scheme of the URL but not that of the pattern.
constexpr auto namespace_scopes = std::to_array<NamespaceScope>({{"opener", UrlScope{opener_urls, {}}}});

// The denied list is empty, so with this table the first lookup in check_access finds nothing.
constexpr AccessTable table{allowed_commands, {}, namespace_scopes, false};

// Binary search, so the list must be in byte order: in an unsorted one an existing key can be
// missed, and a missed denied key would not deny. '_' comes before the small letters, which puts
// "set_as_window_menu" ahead of "set_as_windows_menu_for_nsapp". The result points into the
// caller's array.
const AllowedCommand* find(std::span<const AllowedCommand> commands, std::string_view key) {
    const auto it = std::lower_bound(commands.begin(), commands.end(), key,
                                     [](const AllowedCommand& command, std::string_view k) { return command.key < k; });
    // lower_bound gives the first key that is not less than the wanted one, which may be another
    // key: "plugin:app|nam" lands on "plugin:app|name" and must be turned down here.
    if (it == commands.end() || it->key != key) return nullptr;
    return &*it;
}

// An empty pattern list matches nothing, so an empty deny list denies nothing and an empty webview
// list leaves the decision to the windows.
bool any_matches(std::span<const std::string_view> patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](std::string_view p) { return glob_match(p, label); });
}

// The origin must fit, and then one matching label is enough, webview or window. A local grant
// ignores the caller's URL; a remote one also needs it to match remote_url.
bool grant_matches(const Grant& grant, const Caller& caller) {
    const bool origin = grant.origin == PageOrigin::local ? caller.origin == PageOrigin::local
                                                          : caller.origin == PageOrigin::remote && glob_match(grant.remote_url, caller.url);
    return origin && (any_matches(grant.webviews, caller.webview) || any_matches(grant.windows, caller.window));
}

}  // namespace

const AccessTable& application_access_table() { return table; }

std::string not_allowed_error(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

// A denied key is refused even if it is also allowed. On success the vector holds at least one
// grant, and its pointers lead into the table's data, which must outlive them. For
// "plugin:app|name", a local page in window "main" gets one grant, while one in window "other"
// with the same table is refused.
Result<std::vector<const Grant*>> check_access(const AccessTable& access, std::string_view key, const Caller& caller) {
    if (find(access.denied, key) != nullptr) return Error(not_allowed_error(key));
    const AllowedCommand* command = find(access.allowed, key);
    if (command == nullptr) return Error(not_allowed_error(key));
    std::vector<const Grant*> grants;
    for (const Grant& grant : command->grants) {
        if (grant_matches(grant, caller)) grants.push_back(&grant);
    }
    // A listed command without a fitting grant gets the same message as an unknown key.
    if (grants.empty()) return Error(not_allowed_error(key));
    return grants;
}

// The whole text must match, byte by byte and with case counting. With "a*bc" and "abbc", the star
// first stands for nothing; 'c' then meets the second 'b', so the star takes in one 'b' and "bc"
// matches the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matching with one backtrack point: linear in practice and
    // never recursive, whatever the pattern.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // This test comes before the literal one, or a '*' in the text would use up the star as a
        // plain character and "*" would fail on "*a".
        if (p < pattern.size() && pattern[p] == '*') {
            // A later star replaces the earlier one as the place to return to.
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // The last star takes in one more character and the pattern resumes behind it. Since
            // resume grows each time, the loop ends.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The caller must test for nullptr before handing the scope to url_in_scope, which takes a
// reference.
const UrlScope* namespace_scope(const AccessTable& access, std::string_view name) {
    for (const auto& entry : access.namespace_scopes) {
        if (entry.name == name) return &entry.scope;
    }
    return nullptr;
}

std::string with_lower_case_scheme(std::string_view url) {
    std::string out(url);
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto scheme_char = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
    const std::size_t colon = out.find(':');
    if (colon == std::string::npos || colon == 0 || !letter(out[0])) return out;
    // A character that no scheme may hold, such as the '/' in "a/b:c", means that the colon does
    // not end a scheme.
    if (!std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char)) return out;
    for (std::size_t i = 0; i < colon; ++i) {
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return out;
}

bool url_in_scope(const UrlScope& scope, std::string_view url, bool names_program) {
    if (names_program) return false;
    const std::string normal = with_lower_case_scheme(url);
    if (any_matches(scope.deny, normal)) return false;
    return any_matches(scope.allow, normal);
}

}  // namespace tessel::shell
