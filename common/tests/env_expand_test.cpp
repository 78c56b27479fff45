/*
 * Runs the percent, dollar and tilde expanders over tables of input and expected text, with a
 * fixed map in place of the process environment. They differ in what a missing value does: the
 * percent form drops the name, the dollar form returns an error unless a default is given, and the
 * tilde form leaves the text alone. Values that themselves hold $A or %A% check that substituted
 * text is not expanded again.
 */
#include "common/env_expand.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tessel::env {
namespace {

// The lambda owns the map, so the lookup stays usable after this call returns. An absent name
// gives nullopt, which is distinct from a name set to "".
Lookup fake(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

struct Case {
    const char* input;
    const char* expected;
};

TEST(ExpandPercent, ReplacesRunsAndRemovesUnsetOnes) {
    const auto lookup = fake({{"A", "alpha"}, {"B", "beta"}, {"BAD", "\xff"}, {"D", "$B"}});
    // A name holds no space: in "%a b%B%" the first % stays as text and the second opens %B%. A
    // value that is not UTF-8 counts as unset.
    const Case cases[] = {
        {"%A%/site", "alpha/site"},
        {"%UNSET%/site", "/site"},
        {"/srv/50%off%/x", "/srv/50/x"},
        {"%A%%B%", "alphabeta"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"%a b%B%", "%a bbeta"},
        {"%BAD%x", "x"},
        {"%D%", "$B"},  // values are not scanned again
        {"$A/%A%", "$A/alpha"},
        {"~/%A%", "~/alpha"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_percent(c.input, lookup), c.expected) << c.input;
}

TEST(ExpandDollar, ExpandsTheShellForms) {
    const auto lookup = fake({{"A", "alpha"}, {"C", "c"}, {"E", ""}, {"V", "$A"}, {"ÄB", "umlaut"}, {"P", "%A%"}});
    // A set but empty E does not take its default, unlike in a shell. $$ yields one $, so $$$A is
    // a literal $ and then $A. An unclosed ${ is kept and scanning goes on behind it, so "${B$C"
    // still expands $C.
    const Case cases[] = {
        {"$A/x", "alpha/x"},
        {"${A}/x", "alpha/x"},
        {"${UNSET:-/www}/x", "/www/x"},
        {"${E:-d}", ""},
        {"${A:-d}", "alpha"},
        {"$", "$"},
        {"$-x", "$-x"},
        {"a$/b", "a$/b"},
        {"$$x", "$x"},
        {"$$$A", "$alpha"},
        {"${B", "${B"},
        {"${B$C", "${Bc"},
        {"$V", "$A"},
        {"$ÄB!", "umlaut!"},
        {"%A%$P", "%A%%A%"},
        {"${UNSET:-a:-b}", "a:-b"},
    };
    for (const auto& c : cases) {
        auto result = expand_dollar(c.input, lookup);
        ASSERT_TRUE(result.ok()) << c.input;
        EXPECT_EQ(*result, c.expected) << c.input;
    }
}

TEST(ExpandDollar, FailsAtTheFirstUnsetNameWithoutDefault) {
    const auto lookup = fake({{"A", "alpha"}, {"BAD", "\xff"}});
    // With nothing before ":-" no default is split off, so "${:-x}" fails with ":-x" as the name.
    const std::pair<const char*, const char*> cases[] = {
        {"$B/x", "B"}, {"${B}/x", "B"}, {"$A/$B/$C", "B"}, {"${:-x}", ":-x"}, {"${}", ""}, {"$BAD", "BAD"},
    };
    for (const auto& [input, name] : cases) {
        auto result = expand_dollar(input, lookup);
        ASSERT_FALSE(result.ok()) << input;
        EXPECT_TRUE(result.error().message.starts_with("error looking key '" + std::string(name) + "' up: "))
            << input << ": " << result.error().message;
    }
    const std::pair<const char*, const char*> reasons[] = {
        {"$B", "environment variable not found"},
        {"$BAD", "environment variable was not valid unicode: \"\xEF\xBF\xBD\""},
    };
    for (const auto& [input, reason] : reasons) {
        const auto result = expand_dollar(input, lookup);
        ASSERT_FALSE(result.ok()) << input;
        EXPECT_EQ(result.error().causes, std::vector<std::string>{reason}) << input;
    }
}

TEST(ExpandTilde, ReplacesOnlyALeadingTildeOfTheOriginal) {
    const std::optional<std::string> home = "/home/u";
    const Case cases[] = {
        {"~", "/home/u"}, {"~/x", "/home/u/x"}, {"~x", "~x"}, {"x/~", "x/~"}, {"~user/site", "~user/site"},
    };
    // The first argument is the text before variable expansion, the second the text after it; here
    // nothing was expanded, so they are equal.
    for (const auto& c : cases) EXPECT_EQ(expand_tilde(c.input, c.input, home), c.expected) << c.input;
    // A tilde that only a variable's value brought in stays.
    EXPECT_EQ(expand_tilde("$A/x", "~/x", home), "~/x");
    EXPECT_EQ(expand_tilde("~/x", "~/x", std::nullopt), "~/x");
}

}  // namespace
}  // namespace tessel::env
