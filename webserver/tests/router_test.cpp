/*
 * Checks which registration a path and method lead to, and which patterns the router turns down.
 * Each registration carries a Named service, and reach turns a match into a short string by
 * reading the name back out of it, so the tables can compare plain text. The services are not run
 * here; only the matching and the results of add and mount are looked at.
 */
#include <gtest/gtest.h>

#include "routing/router.hpp"

namespace quarlet {
namespace {

// A service that carries its registration's name, so that a match tells
// which registration it reached.
struct Named {
    std::string name;
    asio::awaitable<Response> operator()(Request&) const { co_return text_response(http::status::ok, name); }
};

Service named(std::string name) {
    return Named{std::move(name)};
}

// Which registration a path and method reach ("405", "404", or its name).
std::string reach(const Router& router, std::string_view path, http::verb method = http::verb::get) {
    const auto m = router.match(path, method);
    if (m.kind == Router::Match::Kind::not_found) return "404";
    if (m.kind == Router::Match::Kind::method_not_allowed) return "405 " + m.allow;
    // A match without a service, or with one that is not a Named, ends in the last string. No
    // expected value equals it, so such a match shows as a failed comparison instead of a null
    // dereference.
    const Named* service = m.service ? m.service->target<Named>() : nullptr;
    return service ? service->name : "found, but no registered service";
}

TEST(Router, RoutesByPatternAndMethodNotByOrder) {
    Router router;
    ASSERT_TRUE(router.add("/plugins/{*path}", http::verb::get, named("plugins-get")).ok());
    ASSERT_TRUE(router.add("/plugins/{*path}", http::verb::post, named("plugins-post")).ok());
    ASSERT_TRUE(router.add("/ws", http::verb::get, named("ws")).ok());
    ASSERT_TRUE(router.add("/users/{id}", std::nullopt, named("user")).ok());
    ASSERT_TRUE(router.mount("/docs", named("docs")).ok());
    ASSERT_TRUE(router.add("/docs/api", std::nullopt, named("docs-api")).ok());
    // The catch-all is registered before the narrower /items patterns, so a router that took the
    // first fit would answer items-rest for /items/new.
    ASSERT_TRUE(router.add("/items/{*rest}", std::nullopt, named("items-rest")).ok());
    ASSERT_TRUE(router.add("/items/{id}/parts", std::nullopt, named("item-parts")).ok());
    ASSERT_TRUE(router.add("/items/{id}", std::nullopt, named("item")).ok());
    ASSERT_TRUE(router.add("/items/new", std::nullopt, named("items-new")).ok());

    struct Case {
        const char* path;
        http::verb method;
        const char* expected;
    };
    // /items/7/other first follows {id}, finds only parts below it and falls back to {*rest}.
    // /items/new/parts leaves the literal new in the same way and lands on {id}. An empty last
    // segment satisfies {*rest} but not {id}, as /items/ and /users/ show. A GET registration
    // answers HEAD too, which is why HEAD appears in the allowed methods.
    const Case cases[] = {
        {"/plugins/a.b", http::verb::get, "plugins-get"},
        {"/plugins/a.b", http::verb::head, "plugins-get"},
        {"/plugins/", http::verb::post, "plugins-post"},
        {"/plugins/a.b", http::verb::put, "405 GET,HEAD,POST"},
        {"/plugins", http::verb::get, "404"},
        {"/ws", http::verb::get, "ws"},
        {"/ws", http::verb::put, "405 GET,HEAD"},
        {"/ws/x", http::verb::get, "404"},
        {"/users/42", http::verb::delete_, "user"},
        {"/users/", http::verb::get, "404"},
        {"/users/42/x", http::verb::get, "404"},
        {"/docs", http::verb::get, "docs"},
        {"/docs/", http::verb::get, "docs"},
        {"/docs/a/b.css", http::verb::get, "docs"},
        // A literal segment wins over "{name}", which wins over "{*name}";
        // a path that ends nowhere below the winner falls back to the next.
        {"/docs/api", http::verb::get, "docs-api"},
        {"/docs/api/x", http::verb::get, "docs"},
        {"/items/new", http::verb::get, "items-new"},
        {"/items/7", http::verb::get, "item"},
        {"/items/7/parts", http::verb::get, "item-parts"},
        {"/items/7/other", http::verb::get, "items-rest"},
        {"/items/new/parts", http::verb::get, "item-parts"},
        {"/items/", http::verb::get, "items-rest"},
        {"/docsx", http::verb::get, "404"},
        {"/", http::verb::get, "404"},
    };
    for (const auto& c : cases) EXPECT_EQ(reach(router, c.path, c.method), c.expected) << c.path;
}

TEST(Router, RefusesMalformedAndConflictingPatterns) {
    Router router;
    ASSERT_TRUE(router.add("/ws", http::verb::get, named("ws")).ok());
    ASSERT_TRUE(router.add("/out/{*path}", std::nullopt, named("out")).ok());
    ASSERT_TRUE(router.add("/u/{id}", std::nullopt, named("u")).ok());
    // The rows run in order on one router, so accepted patterns stay in place for later rows.
    // Parameter names do not tell patterns apart: /u/{name} clashes with /u/{id}. /out is accepted
    // because /out/{*path} needs the slash after out.
    const std::pair<const char*, bool> adds[] = {
        {"/ws", false},          {"/out/{*path}", false}, {"/out/{*rest}", false}, {"/u/{name}", false},
        {"no-slash", false},     {"", false},             {"/a/{*p}/b", false},    {"/a/{}", false},
        {"/a/x{y}", false},      {"/u/{id}/more", true},  {"/out", true},
    };
    for (const auto& [pattern, ok] : adds) {
        EXPECT_EQ(router.add(pattern, std::nullopt, named(pattern)).ok(), ok) << pattern;
    }
    // A mount is refused at the root, at a path a route already holds, and for a path with a
    // parameter in it.
    EXPECT_FALSE(router.mount("/", named("root")).ok());
    EXPECT_FALSE(router.mount("/ws", named("ws-folder")).ok());
    EXPECT_FALSE(router.mount("/a/{*rest}", named("x")).ok());
    const auto conflict = router.add("/ws", std::nullopt, named("again"));
    ASSERT_FALSE(conflict.ok());
    EXPECT_EQ(conflict.error().message, "route \"/ws\" conflicts with the route \"/ws\" registered before it");
}

}  // namespace
}  // namespace quarlet
