/*
 * Runs parse_upstream over two tables, one of texts that parse into host, port, https flag and
 * authority, and one of texts refused with an exact message. Each test walks its table in a single
 * loop and adds the input text to a failure. The ASSERT on ok() comes before any use of the value
 * or error, and when it fails it ends that test, leaving later rows unchecked.
 */
#include <gtest/gtest.h>

#include "services/upstream.hpp"

namespace quarlet {
namespace {

TEST(ParseUpstream, AcceptsHostsWithOptionalPorts) {
    struct Case {
        const char* text;
        bool https;
        const char* host;
        // The port after defaulting: a text without one gets 80, or 443 when https is true.
        std::uint16_t port;
    };
    // Brackets go from an IPv6 host, so "[::1]:8080" gives "::1", while the case and trailing dot
    // of "Example.COM." stay.
    const Case cases[] = {
        {"localhost", false, "localhost", 80},
        {"localhost", true, "localhost", 443},
        {"localhost:5000", false, "localhost", 5000},
        {"api.example.com:8443", true, "api.example.com", 8443},
        {"Example.COM.", false, "Example.COM.", 80},
        {"my_host-1", false, "my_host-1", 80},
        {"127.0.0.1:8080", false, "127.0.0.1", 8080},
        {"[::1]:8080", false, "::1", 8080},
        {"[::1]", true, "::1", 443},
        {"[2001:db8::7]:65535", false, "2001:db8::7", 65535},
        {"[::ffff:192.0.2.1]", false, "::ffff:192.0.2.1", 80},
        {"host:00080", false, "host", 80},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_upstream(c.text, c.https);
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(parsed->https, c.https) << c.text;
        EXPECT_EQ(parsed->host, c.host) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
        // The authority is the input unchanged: "host:00080" keeps its zeros here although its
        // port reads as 80.
        EXPECT_EQ(parsed->authority, c.text) << c.text;
    }
}

TEST(ParseUpstream, RefusesEverythingElse) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A bad host outranks a bad port: ":8080" is an invalid authority, while "localhost:" has a
    // good host and fails on its port.
    const Case cases[] = {
        {"", "empty string"},
        {"http://localhost", "invalid uri character"},
        {"localhost/path", "invalid uri character"},
        {"localhost?q", "invalid uri character"},
        {"localhost#f", "invalid uri character"},
        {"local host", "invalid uri character"},
        {"h\xc3\xa9te", "invalid uri character"},
        {"a\tb", "invalid uri character"},
        {"user@localhost", "invalid authority"},
        {":8080", "invalid authority"},
        {"::1", "invalid authority"},
        {"a:1:2", "invalid authority"},
        {"a..b", "invalid authority"},
        {".a", "invalid authority"},
        {"a,b", "invalid authority"},
        {"a%41", "invalid authority"},
        {"[::1", "invalid authority"},
        {"[::1]x", "invalid authority"},
        {"[::1]]", "invalid authority"},
        {"[]", "invalid authority"},
        {"[127.0.0.1]", "invalid authority"},
        {"[fe80::1%25eth0]", "invalid authority"},
        {"[v1.x]", "invalid authority"},
        {"a]b", "invalid authority"},
        {"localhost:", "invalid port"},
        {"localhost:0", "invalid port"},
        {"localhost:65536", "invalid port"},
        {"localhost:99999999999999999999", "invalid port"},
        {"localhost:8a", "invalid port"},
        {"localhost:-1", "invalid port"},
        {"localhost:+1", "invalid port"},
        {"[::1]:", "invalid port"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_upstream(c.text, false);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.error().message, c.error) << c.text;
    }
}

}  // namespace
}  // namespace quarlet
