/*
 * Turns filter texts into yes-or-no decisions about log records and checks the layout of a
 * formatted line. Each table row gives a text to parse_filter and asks the result whether a level
 * and target are enabled. Malformed texts must yield an error with a message. Lines are matched by
 * pattern because their time stamp varies.
 */
#include <gtest/gtest.h>

#include <regex>

#include "support/log.hpp"

namespace quarlet::log {
namespace {

TEST(LogFilter, AppliesDefaultAndTargetDirectives) {
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        bool shown;
    };
    const Case cases[] = {
        {"info", Level::info, "webserver::api", true},
        {"info", Level::debug, "webserver::api", false},
        {"WARN", Level::info, "webserver::api", false},
        {"warn", Level::error, "webserver::api", true},
        {"warn,webserver::api=info", Level::info, "webserver::api", true},
        {"warn,webserver::api=info", Level::info, "webserver::proxy", false},
        {"webserver=debug", Level::debug, "webserver::api", true},
        {"webserver=debug", Level::error, "other", false},  // no default directive: nothing else
        {"webserver=debug,webserver::api=error", Level::info, "webserver::api", false},
        {"off", Level::error, "webserver::api", false},
        {" info , ", Level::info, "x", true},
    };
    for (const auto& c : cases) {
        auto parsed = parse_filter(c.filter);
        // Stops the test before a failed parse is dereferenced on the next line.
        ASSERT_TRUE(parsed.ok()) << c.filter << ": " << parsed.error().message;
        EXPECT_EQ(parsed->enabled(c.level, c.target), c.shown) << c.filter << " " << c.target;
    }
}

TEST(LogFilter, RefusesMalformedDirectives) {
    // One bad directive spoils the whole text: "info,verbose" is refused although "info" alone is
    // valid.
    for (const char* text : {"loud", "=info", "webserver::api=", "a=b=c", "info,verbose"}) {
        auto parsed = parse_filter(text);
        EXPECT_FALSE(parsed.ok()) << text;
        EXPECT_FALSE(parsed.error().message.empty()) << text;
    }
}

TEST(LogLine, HasTheFixedLayout) {
    // The two spaces before INFO come from right-aligning the level to five characters, the width
    // of ERROR.
    const std::regex plain(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO webserver::api: GET /a\?b=1)");
    EXPECT_TRUE(std::regex_match(format_line(Level::info, api_target, "GET /a?b=1", false), plain));
    const std::regex error_line(R"(\S+Z ERROR webserver::proxy: boom)");
    EXPECT_TRUE(std::regex_match(format_line(Level::error, "webserver::proxy", "boom", false), error_line));
    const std::string coloured = format_line(Level::warn, api_target, "careful", true);
    // The padding space lies inside the colour codes, so coloured and plain lines keep the same
    // columns.
    EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << coloured;
    EXPECT_TRUE(coloured.ends_with(" careful"));
}

}  // namespace
}  // namespace quarlet::log
