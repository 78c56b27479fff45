#pragma once

// Which page may call which of the shell's plugin commands
// ("plugin:<namespace>|<command>"). The application's own commands are not
// tested here. The table is data: the allowed keys with their grants, and
// the URL scope of the opener.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessel::shell {

enum class PageOrigin { local, remote };

struct Grant {
    std::span<const std::string_view> windows;   // glob patterns on the calling window's label
    std::span<const std::string_view> webviews;  // glob patterns on the calling webview's label
    PageOrigin origin = PageOrigin::local;
    std::string_view remote_url;  // glob pattern, for a remote origin
    std::optional<int> scope;     // a command scope of its own
};

struct AllowedCommand {
    std::string_view key;
    std::span<const Grant> grants;
};

// A scope: URL patterns an opener may open, and those it must not.
struct UrlScope {
    std::span<const std::string_view> allow;
    std::span<const std::string_view> deny;
};

struct NamespaceScope {
    std::string_view name;
    UrlScope scope;
};

struct AccessTable {
    std::span<const AllowedCommand> allowed;  // sorted by key, byte by byte
    std::span<const AllowedCommand> denied;
    std::span<const NamespaceScope> namespace_scopes;
    bool own_commands_tested = false;
};

// The application's one capability: window "main", its own pages, the
// default sets of the namespaces app, autostart, event, image, menu,
// notification, opener, path, resources, tray, webview and window.
const AccessTable& application_access_table();

struct Caller {
    std::string_view window;   // label of the calling window
    std::string_view webview;  // label of the calling webview
    PageOrigin origin = PageOrigin::local;
    std::string_view url;  // the calling page's address
};

// The grants that let this caller run the command, or the refusal
// "Command {key} not allowed by ACL".
Result<std::vector<const Grant*>> check_access(const AccessTable& table, std::string_view key, const Caller& caller);

std::string not_allowed_error(std::string_view key);

// "*" stands for any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The scope of a namespace ("opener"), or nullptr.
const UrlScope* namespace_scope(const AccessTable& table, std::string_view name);

// Whether the opener may open the URL: it matches an allowed pattern and no
// denied one, and the call names no program to open it with. The URL's
// scheme counts without case ("HTTPS://" is "https://"), as URLs define.
bool url_in_scope(const UrlScope& scope, std::string_view url, bool names_program);

// The URL with its scheme (letters, digits, "+", "-", "." before the first
// ":", beginning with a letter) in lower case; anything else unchanged.
std::string with_lower_case_scheme(std::string_view url);

}  // namespace tessel::shell
