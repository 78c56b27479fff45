/*
 * Pins down who may call which plugin command by checking the application's access table both as
 * data and through check_access. The table tests fix its size, order and grants, then try callers
 * that differ from the permitted one in a single respect. The remaining tests cover the helpers
 * for opener addresses and wildcard patterns. All table tests share one reference to the table and
 * change nothing in it, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "access_table.hpp"
#include "plugin_commands.hpp"

namespace tessel::shell {
namespace {

const AccessTable& table = application_access_table();

// The one kind of caller that the grants admit; the refusal tests vary its label or its origin.
Caller main_window() { return Caller{"main", "main", PageOrigin::local, "tessel://localhost/index.html"}; }

TEST(AccessTable, Holds109SortedKeysEachWithOneGrantForMainAndLocalPages) {
    // Has to equal the sum of the counts per namespace below, so a new command means changing
    // both.
    ASSERT_EQ(table.allowed.size(), 109u);
    EXPECT_TRUE(table.denied.empty());
    EXPECT_FALSE(table.own_commands_tested);
    std::map<std::string, int> per_namespace;
    for (std::size_t i = 0; i < table.allowed.size(); ++i) {
        const auto& command = table.allowed[i];
        if (i > 0) {
            // Strictly less, so this rules out duplicate keys as well as wrong order.
            EXPECT_LT(table.allowed[i - 1].key, command.key);
        }
        ASSERT_TRUE(command.key.starts_with("plugin:")) << command.key;
        const auto bar = command.key.find('|');
        ASSERT_NE(bar, std::string_view::npos) << command.key;
        // "plugin:" is 7 characters long. In "plugin:event|listen" the bar is at 12, so substr(7,
        // 5) gives "event". The two assertions above make these offsets valid.
        ++per_namespace[std::string(command.key.substr(7, bar - 7))];
        ASSERT_EQ(command.grants.size(), 1u) << command.key;
        const Grant& grant = command.grants[0];
        ASSERT_EQ(grant.windows.size(), 1u);
        EXPECT_EQ(grant.windows[0], "main");
        EXPECT_TRUE(grant.webviews.empty());
        EXPECT_EQ(grant.origin, PageOrigin::local);
        EXPECT_FALSE(grant.scope);
    }
    const std::map<std::string, int> expected = {{"app", 7},   {"autostart", 3}, {"event", 4},    {"image", 5},
                                                 {"menu", 22}, {"notification", 16}, {"opener", 2}, {"path", 8},
                                                 {"resources", 1}, {"tray", 11}, {"webview", 4}, {"window", 26}};
    EXPECT_EQ(per_namespace, expected);
}

TEST(AccessTable, AllowsThePageCallsFromMainOnly) {
    for (std::string_view key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:autostart|is_enabled",
                                 "plugin:autostart|enable", "plugin:autostart|disable", "plugin:app|version",
                                 "plugin:window|title", "plugin:opener|open_url"}) {
        EXPECT_TRUE(check_access(table, key, main_window())) << key;
        // Also a local page, so the label alone is what gets it refused.
        Caller splash{"splashscreen", "splashscreen", PageOrigin::local, "tessel://localhost/splash.html"};
        auto refused = check_access(table, key, splash);
        // Stops the test if access was granted, since the next line reads an error that would not
        // exist then.
        ASSERT_FALSE(refused) << key;
        EXPECT_EQ(refused.error().message, "Command " + std::string(key) + " not allowed by ACL");
    }
}

// Each case misses a grant in one way: a label in other case or with a suffix, a remote origin, a
// command that is not listed although its namespace is, an unknown namespace, a trailing space, or
// a key without the plugin prefix. The refusal text is the same for all, so it does not tell the
// caller which rule failed.
TEST(AccessTable, RefusesOtherWindowsOriginsAndCommands) {
    struct Case {
        std::string_view key;
        Caller caller;
    };
    const Case cases[] = {
        {"plugin:window|title", {"Main", "Main", PageOrigin::local, ""}},
        {"plugin:window|title", {"main2", "main2", PageOrigin::local, ""}},
        {"plugin:window|title", {"main", "main", PageOrigin::remote, "https://example.com/"}},
        {"plugin:window|close", main_window()},
        {"plugin:window|set_title", main_window()},
        {"plugin:window|show", main_window()},
        {"plugin:opener|open_path", main_window()},
        {"plugin:app|default_window_icon", main_window()},
        {"plugin:nothing|here", main_window()},
        {"plugin:window|title ", main_window()},
        {"get_servers", main_window()},
    };
    for (const auto& c : cases) {
        auto refused = check_access(table, c.key, c.caller);
        ASSERT_FALSE(refused) << c.key << " from " << c.caller.window;
        EXPECT_EQ(refused.error().message, "Command " + std::string(c.key) + " not allowed by ACL");
    }
}

// Catches a command that was implemented but never granted. The reverse is not checked: the table
// may list commands that are not provided.
TEST(AccessTable, EveryProvidedCommandIsAllowed) {
    for (std::string_view key : provided_plugin_commands()) {
        EXPECT_TRUE(check_access(table, key, main_window())) << key;
    }
}

TEST(OpenerScope, AdmitsMailTelephoneAndWebAddressesWithoutAProgram) {
    const UrlScope* scope = namespace_scope(table, "opener");
    // An assertion, because the scope is dereferenced from here on.
    ASSERT_NE(scope, nullptr);
    for (std::string_view url : {"https://example.com/a?b", "http://localhost:8080/", "mailto:someone@example.com", "tel:+4312345"}) {
        EXPECT_TRUE(url_in_scope(*scope, url, false)) << url;
        // The same addresses are refused once the last argument is true, so being in scope by
        // address is not enough.
        EXPECT_FALSE(url_in_scope(*scope, url, true)) << url;
    }
    for (std::string_view url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/", "https:/x", "", "tessel://localhost/",
                                 "FILE:///etc/passwd", "HTTPS:/x", "xhttps://example.com/"}) {
        EXPECT_FALSE(url_in_scope(*scope, url, false)) << url;
    }
    // A scheme counts without case, as URLs define.
    for (std::string_view url : {"HTTPS://example.com/A", "Http://localhost:8080/", "MAILTO:someone@example.com", "tEl:+43"}) {
        EXPECT_TRUE(url_in_scope(*scope, url, false)) << url;
    }
    // The table does have window commands, but they come without a scope, which is reported as a
    // null pointer.
    EXPECT_EQ(namespace_scope(table, "window"), nullptr);
}

TEST(OpenerScope, OnlyTheSchemeIsLowerCased) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"HTTPS://Example.COM/Path?Q=A", "https://Example.COM/Path?Q=A"},
        {"MailTo:Someone@Example.com", "mailto:Someone@Example.com"},
        {"X-Custom+1.2:Rest", "x-custom+1.2:Rest"},
        {"no scheme here", "no scheme here"},
        {"1HTTP://x", "1HTTP://x"},
        {"HT TP://x", "HT TP://x"},
        {":EMPTY", ":EMPTY"},
        {"", ""},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(with_lower_case_scheme(url), expected) << url;
}

TEST(GlobMatch, StarStandsForAnyRun) {
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_FALSE(glob_match("main", "Main"));
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("http://*", "http://"));
    EXPECT_TRUE(glob_match("a*b*c", "a-b-b-c"));
    EXPECT_FALSE(glob_match("a*b*c", "a-b-b-"));
    EXPECT_TRUE(glob_match("**x", "yyx"));
    EXPECT_FALSE(glob_match("", "x"));
}

}  // namespace
}  // namespace tessel::shell
