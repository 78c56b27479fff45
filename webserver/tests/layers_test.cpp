/*
 * Checks routing's string handling through tables of inputs and expected results: cutting a
 * route's literal prefix off a path, moving .aspx requests under /out, and splitting a request
 * target. No server runs; the functions are called directly or on a Request with only its target
 * set. A failing table row prints its input.
 */
#include <gtest/gtest.h>

#include "routing/layers.hpp"

namespace quarlet {
namespace {

// The slash before a catch-all stays in the result, so "/api/{*rest}" cuts only "/api" from
// "/api/users/7". A fully literal route leaves an empty string, and one with an {id} parameter
// leaves the path whole.
TEST(StripRoutePrefix, RemovesTheRoutesLiteralPrefix) {
    struct Case {
        const char* route;
        const char* path;
        const char* result;
    };
    const Case cases[] = {
        {"/api/{*rest}", "/api/users/7", "/users/7"},
        {"/api/{*rest}", "/api/", "/"},
        {"/api/{*rest}", "/api/users", "/users"},
        {"/{*path}", "/a/b", "/a/b"},
        {"/docs", "/docs", ""},
        {"/users/{id}", "/users/42", "/users/42"},
        {"", "/a/b", "/a/b"},
        {"/a/{*p}", "/", "/"},  // shorter than the prefix: unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(strip_route_prefix(c.route, c.path), c.result) << c.route << " " << c.path;
}

// The match is case-sensitive and made before percent-decoding, so "%2E" does not count as a dot.
TEST(AspxRewrite, MatchesTheBytesAnywhereInPathAndQuery) {
    EXPECT_TRUE(contains_aspx("/page.aspx"));
    EXPECT_TRUE(contains_aspx("/page.aspxml"));
    EXPECT_TRUE(contains_aspx("/x?f=a.aspx"));
    EXPECT_FALSE(contains_aspx("/page.ASPX"));
    EXPECT_FALSE(contains_aspx("/page%2Easpx"));
    EXPECT_FALSE(contains_aspx(".asp"));

    struct Case {
        const char* target;
        const char* rewritten;
    };
    // An absolute target loses its scheme and host. The rewrite is not idempotent: a second pass
    // would turn "/out/page.aspx" into "/out/out/page.aspx".
    const Case cases[] = {
        {"/Default.aspx", "/out/Default.aspx"},
        {"/a/b.aspx/extra", "/out/a/b.aspx/extra"},
        {"/search?page=list.aspx", "/out/search?page=list.aspx"},
        {"/out/page.aspx", "/out/out/page.aspx"},
        {"http://host:81/x.aspx?q=1", "/out/x.aspx?q=1"},
        {"/Default.ASPX", "/Default.ASPX"},
        {"host.aspx:443", "host.aspx:443"},  // authority form has no path-and-query
        {"/plain", "/plain"},
    };
    for (const auto& c : cases) {
        Request r;
        r.target = c.target;
        rewrite_aspx_request(r);
        EXPECT_EQ(r.target, c.rewritten) << c.target;
    }
}

// An empty query ("/a?") differs from none ("/a"), and an absolute target without a path reads as
// "/".
TEST(RequestTarget, SplitsPathAndQuery) {
    struct Case {
        const char* target;
        const char* path;
        const char* query;  // nullptr: none
    };
    const Case cases[] = {
        {"/a?b=1", "/a", "b=1"},     {"/a?", "/a", ""},         {"/a", "/a", nullptr},
        {"http://h/x?y", "/x", "y"}, {"http://h", "/", nullptr}, {"http://h?q", "/", "q"},
    };
    for (const auto& c : cases) {
        Request r;
        r.target = c.target;
        EXPECT_EQ(r.path(), c.path) << c.target;
        EXPECT_EQ(r.query().has_value(), c.query != nullptr) << c.target;
        if (c.query) {
            EXPECT_EQ(*r.query(), c.query) << c.target;
        }
    }
}

}  // namespace
}  // namespace quarlet
